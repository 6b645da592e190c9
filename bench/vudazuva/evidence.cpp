// vudazuva_evidence PATH...: what the analyses are made from, one JSON line per image, for
// fit_labels.py and measure.py (the labelled set in labelled/). Prints, tests nothing.
#include "image.hpp"
#include "vision/analyzer.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

// Decodes each path to the networks' working size, runs the analyzer with an Evidence record to
// fill, and prints that record as JSON. A model that does not load ends the run with status 1,
// while a picture that does not decode yields a line with "error" and the loop goes on.
int main(int argc, char** argv) {
    vudazuva::vision::Analyzer analyzer(BENCH_MODEL_DIR);
    if (analyzer.loadError()) {
        std::cerr << *analyzer.loadError() << "\n";
        return 1;
    }
    const auto box = [](const cv::Rect2f& b) { return nlohmann::json::array({b.x, b.y, b.width, b.height}); };
    for (int i = 1; i < argc; ++i) {
        nlohmann::json line{{"file", argv[i]}};
        const auto decoded = vudazuva::decodeImage(argv[i], {vudazuva::vision::kSmallestShortSide, vudazuva::vision::kSmallestLongSide});
        if (decoded.error) {
            line["error"] = *decoded.error;
            std::cout << line.dump() << std::endl;
            continue;
        }
        vudazuva::vision::Evidence evidence;
        analyzer.run(decoded.image, &evidence);
        for (const auto& c : evidence.classes) line["classes"].push_back({c.peak, c.boxArea, c.outscored});
        // Starting from an empty array makes a picture without faces print [] instead of lacking
        // the key; the objects below do the same.
        line["faces"] = nlohmann::json::array();
        for (const auto& f : evidence.faces) line["faces"].push_back({{"score", f.face.score}, {"person", f.personScore}, {"box", box(f.face.box)}});
        line["objects"] = nlohmann::json::array();
        for (const auto& o : evidence.objects) line["objects"].push_back({{"class", o.classIndex}, {"score", o.score}, {"box", box(o.box)}});
        std::cout << line.dump() << std::endl;
    }
    return 0;
}
