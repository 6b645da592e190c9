/*
 * Stands in for the platform layer without windows, network, child processes or real waiting.
 * FakePlatform owns one journal and one virtual queue, lends them to the doubles that need them,
 * and bundles the doubles into the service sets the product code takes. A call on a double
 * typically notes itself, keeps its arguments in a public field and answers from other public
 * fields, which a test sets beforehand. Replies with a latency go through the queue, while sheets,
 * choosers and page loads wait until the test completes them. Signals, sleeps, scripts, log lines,
 * HTTP requests and stored defaults are kept outside the journal.
 */
#pragma once
// Doubles of the platform layer for the application's callers. They record what they were
// asked into one journal, so tests can check the order of steps across services.

#include "doubles/virtual_main_queue.hpp"
#include "platform/platform.hpp"

#include <map>
#include <unistd.h>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace vellumo::testing {

using Journal = std::vector<std::string>;

class FakeWebView final : public platform::WebView {
public:
    // One page load; html tells how to read content. The time `at` is virtual, so tests can check
    // the gap between two loads exactly.
    struct Load {
        bool html;
        std::string content;  // the page text or the address
        double timeout;
        double at;
    };

    FakeWebView(Journal& journal, VirtualMainQueue& queue, platform::WebViewDelegate& delegate)
        : journal_(journal), queue_(queue), delegate_(delegate) {}

    // The address changes at once, but loading stays as the test set it and the delegate hears
    // nothing until finishLoad.
    void loadHTMLString(const std::string& html) override {
        journal_.push_back("web.loadHTML");
        // The 0 is a filler: a page given as text has no request and so no timeout.
        loads.push_back({true, html, 0, queue_.now()});
        currentURL = "about:blank";
    }
    void loadRequest(const platform::URLRequest& request) override {
        journal_.push_back("web.loadRequest " + request.url);
        loads.push_back({false, request.url, request.timeoutSeconds, queue_.now()});
        currentURL = request.url;
    }
    // Leaves loads untouched, so that list counts explicit loads only; look for reloads in the
    // journal.
    void reload() override { journal_.push_back("web.reload"); }
    void evaluateJavaScript(const std::string& script) override { scripts.push_back(script); }
    std::optional<std::string> url() const override { return currentURL; }
    bool isLoading() const override { return loading; }

    // Calls the delegate directly, not through the queue, so its reaction is complete when this
    // returns.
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
    // Only a pointer is kept: the window doesn't own the view, and content dangles once the view's
    // owner destroys it.
    void setContentView(platform::WebView& view) override { note("window.setContentView"); content = &view; }
    void setFrameAutosaveName(const std::string& name) override { note("window.setFrameAutosaveName " + name); }
    // Says whether a frame was saved, whatever the name, and doesn't apply that frame to anything.
    bool setFrameUsingName(const std::string& name) override {
        note("window.setFrameUsingName " + name);
        return saved_.has_value();
    }
    void center() override { note("window.center"); }
    void makeKeyAndOrderFront() override { note("window.makeKeyAndOrderFront"); }
    // The sheet stays open: the completion is stored with its alert, and the test answers by
    // calling done on the entry in sheets.
    void beginSheet(const platform::Alert& alert, platform::Completion<platform::AlertResponse> done) override {
        note("window.beginSheet " + alert.messageText);
        sheets.push_back({alert, std::move(done)});
    }
    // A fixed set of window actions, separate from the one in FakeApplication: hide: is refused
    // here and accepted there, so tests can see which of the two an action is routed to.
    bool respondsTo(std::string_view action) const override {
        return action == "miniaturize:" || action == "zoom:" || action == "toggleFullScreen:";
    }
    void perform(std::string_view action) override { note("window.perform " + std::string(action)); }

    struct Sheet {
        platform::Alert alert;
        platform::Completion<platform::AlertResponse> done;
    };
    std::vector<Sheet> sheets;

    platform::WindowResponder& responder;
    std::string title;
    platform::Size minSize;
    platform::WebView* content = nullptr;

private:
    void note(std::string line) { journal_.push_back(std::move(line)); }
    Journal& journal_;
    // Copied when the window is created, so a later change to FakeWindowing's savedFrame doesn't
    // reach an existing window.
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
        // The caller gets ownership and this pointer only observes, so it must not be used after
        // the caller has dropped the view. The same goes for lastWindow.
        lastWebView = view.get();
        return view;
    }
    std::unique_ptr<platform::Window> createWindow(platform::Rect contentRect,
                                                   platform::WindowResponder& responder) override {
        journal_.push_back("createWindow " + std::to_string(contentRect.x) + "," + std::to_string(contentRect.y) +
                           "," + std::to_string(contentRect.width) + "," + std::to_string(contentRect.height));
        // savedFrame is read here, so a test has to set it before the code under test creates its
        // window.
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
    // Only noted: no delegate callback follows, and the caller carries on after the call.
    void terminate() override { journal_.push_back("app.terminate"); }
    void activate() override { journal_.push_back("app.activate"); }
    void setMainMenu(const platform::MenuBar& menu) override {
        journal_.push_back("app.setMainMenu");
        mainMenu = menu;
    }
    // Answers with the next of `modalAnswers`, dismissed when none is left.
    platform::AlertResponse runModal(const platform::Alert& alert) override {
        journal_.push_back("app.runModal " + alert.messageText);
        // The alert is kept before an answer is looked for, so alerts that end up dismissed are
        // recorded too.
        modalAlerts.push_back(alert);
        if (modalAnswers.empty()) return {};
        platform::AlertResponse answer = modalAnswers.front();
        // Answers are used up from the front: with two queued, the third alert gets the default
        // response.
        modalAnswers.erase(modalAnswers.begin());
        return answer;
    }
    // Kept open until the test answers it.
    void choosePhotos(platform::Completion<std::vector<std::string>> chosen) override {
        journal_.push_back("app.choosePhotos");
        photoChoosers.push_back(std::move(chosen));
    }
    void chooseFolder(platform::Completion<std::optional<std::string>> chosen) override {
        journal_.push_back("app.chooseFolder");
        folderChoosers.push_back(std::move(chosen));
    }
    bool respondsTo(std::string_view action) const override {
        return action == "hide:" || action == "terminate:" || action == "orderFrontStandardAboutPanel:";
    }
    void perform(std::string_view action) override { journal_.push_back("app.perform " + std::string(action)); }

    std::vector<platform::Completion<std::vector<std::string>>> photoChoosers;
    std::vector<platform::Completion<std::optional<std::string>>> folderChoosers;
    std::optional<platform::MenuBar> mainMenu;
    std::vector<platform::Alert> modalAlerts;
    std::vector<platform::AlertResponse> modalAnswers;

private:
    Journal& journal_;
};

class FakeWorkspace final : public platform::Workspace {
public:
    explicit FakeWorkspace(Journal& journal) : journal_(journal) {}
    bool openURL(const std::string& url) override {
        journal_.push_back("workspace.openURL " + url);
        // Recorded even when opens is false, so an entry here shows an attempt and not a success.
        opened.push_back(url);
        return opens;
    }

    std::vector<std::string> opened;
    bool opens = true;

private:
    Journal& journal_;
};

class FakeFileSystem final : public platform::FileSystem {
public:
    // Compares the path's text with the set and never looks at the disk, so a test must enter the
    // exact spelling the code asks for.
    bool fileExists(const std::filesystem::path& path) const override { return existing.contains(path.string()); }
    std::set<std::string> existing;
};

class FakeLocale final : public platform::Locale {
public:
    std::optional<std::string> languageCode() const override { return code; }
    std::vector<std::string> preferredLanguages() const override { return preferred; }

    // The language code and the preferred list are independent; a test that changes the language
    // may have to set both.
    std::optional<std::string> code = "it";
    std::vector<std::string> preferred{"it-IT"};
};

// Answers permission, status and posting as set, after `latency` on the virtual clock.
class FakeNotificationCenter final : public platform::NotificationCenter {
public:
    FakeNotificationCenter(Journal& journal, VirtualMainQueue& queue) : journal_(journal), queue_(queue) {}

    void requestAuthorization(platform::Completion<bool> granted) override {
        journal_.push_back("notifications.requestAuthorization");
        // The answer is captured when the request is made, so changing grants while the reply is
        // pending affects later requests only. Status and posting work the same way.
        queue_.after(latency, [granted, answer = grants] { granted(answer); });
    }
    void getAuthorizationStatus(platform::Completion<platform::AuthorizationStatus> done) override {
        journal_.push_back("notifications.getAuthorizationStatus");
        queue_.after(latency, [done, answer = status] { done(answer); });
    }
    void add(const platform::Notification& notification, platform::Completion<bool> added) override {
        journal_.push_back("notifications.add " + notification.identifier);
        // Kept even when adds is false, so posted lists what was asked for and not what was
        // accepted.
        posted.push_back(notification);
        queue_.after(latency, [added, answer = adds] { added(answer); });
    }

    bool grants = true;
    platform::AuthorizationStatus status = platform::AuthorizationStatus::authorized;
    bool adds = true;
    // Even with 0 the reply is handed to the queue instead of being called directly from the
    // request.
    double latency = 0;
    std::vector<platform::Notification> posted;

private:
    Journal& journal_;
    VirtualMainQueue& queue_;
};

// Records the exit instead of ending the test; a process has only one.
class FakeExit final : public platform::ProcessExit {
public:
    FakeExit(Journal& journal, VirtualMainQueue& queue) : journal_(journal), queue_(queue) {}
    void exit(int status) override {
        journal_.push_back("exit " + std::to_string(status));
        // Unlike a real exit this returns, so the caller's next statements run; a second entry
        // reveals code that tried to exit twice.
        exits.push_back({status, queue_.now()});
    }

    std::vector<std::pair<int, double>> exits;  // status, virtual time

private:
    Journal& journal_;
    VirtualMainQueue& queue_;
};

class FakeDefaults final : public platform::Defaults {
public:
    std::optional<std::string> string(std::string_view key) const override {
        // The map is ordered by std::string and has no lookup by view, hence the temporary key.
        auto found = values.find(std::string(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    // A repeated key overwrites the earlier value, and nothing goes into the journal.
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
        // Taken before the request is stored, so the first request has index 0 and sent[index] is
        // the request itself.
        const int index = static_cast<int>(sent.size());
        sent.push_back({request, queue_.now()});
        // Decided at sending time, not when the reply arrives: later changes to respond don't
        // alter a reply under way. With no respond set, each request goes unanswered.
        auto reply = respond ? respond(index, request) : std::nullopt;
        // Like the real client: a body longer than the request allows is no answer.
        if (reply && reply->body.size() > request.maxBodyBytes) reply.reset();
        // A missing answer is delivered as well, as nullopt after the same latency, so the
        // completion is not left waiting.
        queue_.after(latency, [completion = std::move(completion), reply] { completion(reply); });
    }

    std::function<std::optional<platform::HTTPResponse>(int index, const platform::HTTPRequest&)> respond;
    double latency = 0;
    std::vector<Sent> sent;

private:
    VirtualMainQueue& queue_;
};

// Shares its two flags with FakeProcesses, so a test can end the child or open its port from
// outside, and the flags outlive the child object.
class FakeChild final : public platform::ChildProcess {
public:
    FakeChild(Journal& journal, std::shared_ptr<bool> running, std::shared_ptr<bool> listening)
        : journal_(journal), running_(std::move(running)), listening_(std::move(listening)) {}
    bool isRunning() const override { return *running_; }
    // Leaves the running flag alone: the child counts as running until the test clears it, which
    // allows for a child that is slow to stop.
    void terminate() override { journal_.push_back("server.terminate"); }
    // All three conditions must hold: a listening child that has stopped holds no port, and asking
    // about 4861 gives false even while it listens. 4860 is the port DelegateTest puts into its
    // process values.
    bool isListeningOn(int port) const override { return *running_ && *listening_ && port == 4860; }

private:
    Journal& journal_;
    std::shared_ptr<bool> running_;
    std::shared_ptr<bool> listening_;
};

class FakeProcesses final : public platform::ProcessLauncher {
public:
    explicit FakeProcesses(Journal& journal) : journal_(journal) {}
    ~FakeProcesses() override {
        // The duplicates belong to this object. A test that closes one itself must set its entry
        // to -1, or it would be closed twice.
        for (int fd : childOutput) if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptors a second time. This also makes FakePlatform
    // impossible to copy, whose doubles would otherwise still refer to the first one's journal.
    FakeProcesses(const FakeProcesses&) = delete;
    FakeProcesses& operator=(const FakeProcesses&) = delete;

    std::variant<std::unique_ptr<platform::ChildProcess>, std::string> launch(const platform::LaunchSpec& child) override {
        journal_.push_back("launch " + child.executable.string());
        launches.push_back(child);
        // What the child's output would be: the caller closes its own copy after the launch.
        childOutput.push_back(child.outputFd >= 0 ? ::dup(child.outputFd) : -1);
        // A failed launch is already in launches and childOutput but gets no flags. After one
        // failure and one success, launches[1] therefore belongs to running[0].
        if (launchError) return *launchError;
        running.push_back(std::make_shared<bool>(true));
        // A new child runs but doesn't listen yet, so tests can cover the time before the port
        // opens.
        listening.push_back(std::make_shared<bool>(false));
        return std::make_unique<FakeChild>(journal_, running.back(), listening.back());
    }

    std::optional<std::string> runToEnd(const std::filesystem::path& executable,
                                        const std::vector<std::string>& arguments) override {
        journal_.push_back("runToEnd " + executable.string());
        runs.push_back({executable, arguments});
        // Every executable gets this same output; runs shows which one was asked for and with what
        // arguments.
        return listerOutput;
    }

    std::vector<platform::LaunchSpec> launches;
    std::vector<int> childOutput;  // per launch: the log as the child holds it, or -1
    std::vector<std::shared_ptr<bool>> running;    // one flag per launched child
    std::vector<std::shared_ptr<bool>> listening;  // whether it holds the port's listener
    std::optional<std::string> launchError;
    // The default means the tool ran and printed nothing; nullopt stands for a run that gave no
    // result.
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
    bool portHeldByAnotherUser(int port) const override {
        // Counts each lookup, whatever the port, so tests can check how often the question is
        // asked. It is mutable because the method is const.
        ++ownerLookups;
        return anotherUserListens && port == 4860;
    }

    // Only signal 0 uses up a life. With livesFor[77] = 2, two tests succeed and the third fails,
    // so stopStaleServer sleeps twice and then returns. Other signals succeed for a listed pid and
    // leave its count as it is.
    bool sendSignal(int pid, int signal) override {
        // Recorded before any refusal, so signals also holds those that reached no process.
        signals.push_back({pid, signal});
        // Checked ahead of livesFor: a process of another user is refused even if it has lives
        // left, and so looks gone to the caller.
        if (foreignUser.contains(pid)) return false;
        auto found = livesFor.find(pid);
        if (found == livesFor.end()) return false;
        if (signal == 0) {
            if (found->second <= 0) return false;
            --found->second;
        }
        return true;
    }
    // Returns at once and doesn't move the virtual clock, so a wait of three seconds costs a test
    // no time; the requested lengths add up in sleeps.
    void sleepMicroseconds(unsigned microseconds) override { sleeps.push_back(microseconds); }
    void log(const std::string& line) override { logLines.push_back(line); }

    // Picks out one signal in sending order, for example SIGTERM without the existence tests sent
    // around it.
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
    bool anotherUserListens = false;  // the port's listener belongs to another user
    mutable int ownerLookups = 0;
    std::vector<std::pair<int, int>> signals;
    std::vector<unsigned> sleeps;
    std::vector<std::string> logLines;

private:
    Journal& journal_;
};

// Everything wired together, as production wires the GTK implementations.
struct FakePlatform {
    // The journal and the queue come first because members are built in this order and destroyed
    // in reverse: the doubles below keep references to both.
    Journal journal;
    VirtualMainQueue queue;
    FakeApplication application{journal};
    FakeWindowing windowing{journal, queue};
    FakeDefaults defaults;
    FakeBundle bundle;
    ScriptedHTTP http{queue};
    FakeProcesses processes{journal};
    FakeSystem system{journal};
    FakeWorkspace workspace{journal};
    FakeFileSystem files;
    FakeLocale locale;
    FakeNotificationCenter notifications{journal, queue};
    FakeExit exit{journal, queue};

    // The order must match the fields of Services. The doubles stay owned here, so this struct has
    // to outlive whatever uses the services.
    platform::Services services() {
        return {application, queue, windowing, defaults, bundle, http, processes, system, workspace, files, locale};
    }
    // Draws on the same doubles, queue and journal as services(), so steps taken through either
    // set appear in one order. Notifications and the process exit are reachable through this set
    // only.
    platform::BackgroundServices backgroundServices() {
        return {queue, http, defaults, bundle, notifications, locale, exit};
    }
};

}  // namespace vellumo::testing
