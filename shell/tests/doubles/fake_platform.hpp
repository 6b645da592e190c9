#pragma once
// Doubles of the platform layer for the application's callers. They record what they were
// asked into one journal, so tests can check the order of steps across services.

#include "doubles/virtual_main_queue.hpp"
#include "platform/platform.hpp"

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace vellumo::testing {

using Journal = std::vector<std::string>;

class FakeWebView final : public platform::WebView {
public:
    struct Load {
        bool html;
        std::string content;  // the page text or the address
        double timeout;
        double at;
    };

    FakeWebView(Journal& journal, VirtualMainQueue& queue, platform::WebViewDelegate& delegate)
        : journal_(journal), queue_(queue), delegate_(delegate) {}

    void loadHTMLString(const std::string& html) override {
        journal_.push_back("web.loadHTML");
        loads.push_back({true, html, 0, queue_.now()});
        currentURL = "about:blank";
    }
    void loadRequest(const platform::URLRequest& request) override {
        journal_.push_back("web.loadRequest " + request.url);
        loads.push_back({false, request.url, request.timeoutSeconds, queue_.now()});
        currentURL = request.url;
    }
    void reload() override { journal_.push_back("web.reload"); }
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    std::optional<std::string> url() const override { return currentURL; }
    bool isLoading() const override { return loading; }

    void finishLoad() { delegate_.webViewDidFinish(*this); }

    std::vector<Load> loads;
    std::vector<std::string> scripts;
    std::optional<std::string> currentURL;
    bool loading = false;
    platform::WebViewConfiguration configuration;

private:
    Journal& journal_;
    VirtualMainQueue& queue_;
    platform::WebViewDelegate& delegate_;
};

class FakeWindow final : public platform::Window {
public:
    FakeWindow(Journal& journal, platform::WindowResponder& windowResponder, std::optional<platform::Rect> savedFrame)
        : responder(windowResponder), journal_(journal), saved_(savedFrame) {}

    void setTitle(const std::string& value) override { note("window.setTitle " + value); title = value; }
    void setMinSize(platform::Size size) override {
        note("window.setMinSize " + std::to_string(size.width) + "x" + std::to_string(size.height));
        minSize = size;
    }
    void setContentView(platform::WebView& view) override { note("window.setContentView"); content = &view; }
    void setFrameAutosaveName(const std::string& name) override { note("window.setFrameAutosaveName " + name); }
    bool setFrameUsingName(const std::string& name) override {
        note("window.setFrameUsingName " + name);
        return saved_.has_value();
    }
    void center() override { note("window.center"); }
    void makeKeyAndOrderFront() override { note("window.makeKeyAndOrderFront"); }

    platform::WindowResponder& responder;
    std::string title;
    platform::Size minSize;
    platform::WebView* content = nullptr;

private:
    void note(std::string line) { journal_.push_back(std::move(line)); }
    Journal& journal_;
    std::optional<platform::Rect> saved_;
};

class FakeWindowing final : public platform::Windowing {
public:
    FakeWindowing(Journal& journal, VirtualMainQueue& queue) : journal_(journal), queue_(queue) {}

    std::unique_ptr<platform::WebView> createWebView(const platform::WebViewConfiguration& configuration,
                                                     platform::WebViewDelegate& delegate) override {
        journal_.push_back("createWebView");
        auto view = std::make_unique<FakeWebView>(journal_, queue_, delegate);
        view->configuration = configuration;
        lastWebView = view.get();
        return view;
    }
    std::unique_ptr<platform::Window> createWindow(platform::Rect contentRect,
                                                   platform::WindowResponder& responder) override {
        journal_.push_back("createWindow " + std::to_string(contentRect.x) + "," + std::to_string(contentRect.y) +
                           "," + std::to_string(contentRect.width) + "," + std::to_string(contentRect.height));
        auto window = std::make_unique<FakeWindow>(journal_, responder, savedFrame);
        lastWindow = window.get();
        return window;
    }

    std::optional<platform::Rect> savedFrame;
    FakeWebView* lastWebView = nullptr;
    FakeWindow* lastWindow = nullptr;

private:
    Journal& journal_;
    VirtualMainQueue& queue_;
};

class FakeApplication final : public platform::Application {
public:
    explicit FakeApplication(Journal& journal) : journal_(journal) {}
    void terminate() override { journal_.push_back("app.terminate"); }
    void activate() override { journal_.push_back("app.activate"); }

private:
    Journal& journal_;
};

class FakeDefaults final : public platform::Defaults {
public:
    std::optional<std::string> string(std::string_view key) const override {
        auto found = values.find(std::string(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void setString(std::string_view key, std::string_view value) override { values[std::string(key)] = value; }

    std::map<std::string, std::string> values;
};

class FakeBundle final : public platform::Bundle {
public:
    std::filesystem::path resourcePath() const override { return resources; }
    std::optional<std::string> infoString(std::string_view key) const override {
        auto found = info.find(std::string(key));
        if (found == info.end()) return std::nullopt;
        return found->second;
    }

    std::filesystem::path resources = "/opt/Vellumo/share/vellumo";
    std::map<std::string, std::string> info{{"CFBundleShortVersionString", "1.4.0"}};
};

// Replies to requests on the virtual clock, each after `latency`, as `respond` decides.
class ScriptedHTTP final : public platform::HTTPClient {
public:
    struct Sent {
        platform::HTTPRequest request;
        double at;
    };

    explicit ScriptedHTTP(VirtualMainQueue& queue) : queue_(queue) {}

    void send(const platform::HTTPRequest& request,
              std::function<void(std::optional<platform::HTTPResponse>)> completion) override {
        const int index = static_cast<int>(sent.size());
        sent.push_back({request, queue_.now()});
        auto reply = respond ? respond(index, request) : std::nullopt;
        queue_.after(latency, [completion = std::move(completion), reply] { completion(reply); });
    }

    std::function<std::optional<platform::HTTPResponse>(int index, const platform::HTTPRequest&)> respond;
    double latency = 0;
    std::vector<Sent> sent;

private:
    VirtualMainQueue& queue_;
};

class FakeChild final : public platform::ChildProcess {
public:
    FakeChild(Journal& journal, std::shared_ptr<bool> running) : journal_(journal), running_(std::move(running)) {}
    bool isRunning() const override { return *running_; }
    void terminate() override { journal_.push_back("server.terminate"); }

private:
    Journal& journal_;
    std::shared_ptr<bool> running_;
};

class FakeProcesses final : public platform::ProcessLauncher {
public:
    explicit FakeProcesses(Journal& journal) : journal_(journal) {}

    std::variant<std::unique_ptr<platform::ChildProcess>, std::string> launch(const platform::LaunchSpec& child) override {
        journal_.push_back("launch " + child.executable.string());
        launches.push_back(child);
        if (launchError) return *launchError;
        running.push_back(std::make_shared<bool>(true));
        return std::make_unique<FakeChild>(journal_, running.back());
    }

    std::optional<std::string> runToEnd(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments) override {
        journal_.push_back("runToEnd " + executable.string());
        runs.push_back({executable, arguments});
        return listerOutput;
    }

    std::vector<platform::LaunchSpec> launches;
    std::vector<std::shared_ptr<bool>> running;  // one flag per launched child
    std::optional<std::string> launchError;
    std::optional<std::string> listerOutput = std::string();
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> runs;

private:
    Journal& journal_;
};

// Processes that exist for a given number of existence tests after being signalled.
class FakeSystem final : public platform::System {
public:
    explicit FakeSystem(Journal& journal) : journal_(journal) {}

    int processIdentifier() const override { return ownPid; }
    std::vector<std::string> environment() const override { return env; }
    std::filesystem::path applicationSupportFolder() const override { return supportFolder; }

    bool sendSignal(int pid, int signal) override {
        signals.push_back({pid, signal});
        if (foreignUser.contains(pid)) return false;
        auto found = livesFor.find(pid);
        if (found == livesFor.end()) return false;
        if (signal == 0) {
            if (found->second <= 0) return false;
            --found->second;
        }
        return true;
    }
    void sleepMicroseconds(unsigned microseconds) override { sleeps.push_back(microseconds); }
    void log(const std::string& line) override { logLines.push_back(line); }

    std::vector<std::pair<int, int>> sentSignals(int signal) const {
        std::vector<std::pair<int, int>> matching;
        for (auto s : signals) if (s.second == signal) matching.push_back(s);
        return matching;
    }

    int ownPid = 4242;
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "LANG=it_IT.UTF-8"};
    std::filesystem::path supportFolder = "/tmp/vellumo-fake-support";
    std::map<int, int> livesFor;  // pid → existence tests it still passes
    std::set<int> foreignUser;    // pids that may not be signalled
    std::vector<std::pair<int, int>> signals;
    std::vector<unsigned> sleeps;
    std::vector<std::string> logLines;

private:
    Journal& journal_;
};

// Everything wired together, as production wires the GTK implementations.
struct FakePlatform {
    Journal journal;
    VirtualMainQueue queue;
    FakeApplication application{journal};
    FakeWindowing windowing{journal, queue};
    FakeDefaults defaults;
    FakeBundle bundle;
    ScriptedHTTP http{queue};
    FakeProcesses processes{journal};
    FakeSystem system{journal};

    platform::Services services() {
        return {application, queue, windowing, defaults, bundle, http, processes, system};
    }
};

}  // namespace vellumo::testing
