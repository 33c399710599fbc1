// vexa web: a live dashboard of the vehicle behind the board, served over
// HTTP with Server-Sent Events (cpp-httplib).
//
// The reading loop runs on the main thread: it opens the board (again and
// again, when it goes away), takes its traffic into the WebState and, a
// few times a second, turns it into one update that every client's stream
// sends.  The server's threads only read what the loop published, so a
// busy bus costs one update per period whatever the number of clients, and
// a slow client holds nothing but its own socket.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "commands.hpp"
#include "console.hpp"
#include "diag_link.hpp"
#include "vehicle.hpp"
#include "web_page.hpp"
#include "web_state.hpp"

namespace vexa::tool {

namespace {

using Clock = std::chrono::steady_clock;

// Updates to the clients: at most this often, whatever the bus carries.
constexpr double kPushPeriod = 0.5;
// A stream with nothing new sends a comment this often, so that proxies
// and the browser keep it open.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Streams at once; more are answered 503.  The server's threads are
// enough for them and the page's other requests.
constexpr int kMaxStreams = 8;
constexpr std::size_t kServerThreads = 16;
// Frames waiting to be sent for the page.
constexpr std::size_t kMaxSends = 16;
// Between attempts to open a board that is not there.
constexpr auto kReopenPause = std::chrono::milliseconds(500);
// One OBD-II request every this long (--obd), PID after PID.
constexpr double kObdPeriod = 0.1;
// The trouble codes and MIL are read again this often (--obd); each of
// their requests awaits the ECUs' replies this long.
constexpr double kObdCodesPeriod = 5;
constexpr double kObdCodesWait = 0.3;

struct SendJob {
    text::CanFrame frame;
    std::promise<std::string> result;  // empty: sent
};

// What the loop and the server's threads share.
class Hub {
public:
    explicit Hub(Clock::time_point start) : start_(start) {
        if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    ~Hub() {
        for (int fd : wake_) {
            if (fd >= 0) close(fd);
        }
    }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;
    // Readable while frames wait to be sent: the reading loop sleeps on it.
    int wake_fd() const { return wake_[0]; }

    double now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    // Runs f(state) under the lock.
    template <class F>
    auto with_state(F f) {
        std::lock_guard l(mu_);
        return f(state_);
    }

    // Publishes the state as the next update (for no stream, none: a new
    // one starts from a snapshot).
    void publish() {
        std::lock_guard l(mu_);
        if (streams_ == 0) return;
        update_ = std::make_shared<const std::string>(state_.update_json(now()));
        ++seq_;
        cv_.notify_all();
    }

    // Everything now; `seen` becomes the update it already holds.
    std::string snapshot(std::uint64_t* seen = nullptr) {
        std::lock_guard l(mu_);
        if (seen) *seen = seq_;
        return state_.snapshot_json(now());
    }

    bool join() {
        std::lock_guard l(mu_);
        if (stop_ || streams_ >= kMaxStreams) return false;
        ++streams_;
        return true;
    }
    void leave() {
        std::lock_guard l(mu_);
        --streams_;
    }

    // The update after `seen` (nullptr: none came within the keep-alive
    // time, or the server stops: then `stopped`).
    std::shared_ptr<const std::string> next(std::uint64_t& seen, bool& stopped) {
        std::unique_lock l(mu_);
        cv_.wait_for(l, kKeepAlive, [&] { return stop_ || seq_ != seen; });
        stopped = stop_;
        if (stop_ || seq_ == seen) return nullptr;
        seen = seq_;
        return update_;
    }

    // A frame for the loop to send; false when too many wait.
    bool queue_send(std::shared_ptr<SendJob> job) {
        std::lock_guard l(mu_);
        if (stop_ || sends_.size() >= kMaxSends) return false;
        sends_.push_back(std::move(job));
        if (wake_[1] >= 0) {
            [[maybe_unused]] const ssize_t n = write(wake_[1], "", 1);
        }
        return true;
    }
    std::shared_ptr<SendJob> take_send() {
        std::lock_guard l(mu_);
        if (sends_.empty()) {
            char drain[kMaxSends];
            while (wake_[0] >= 0 && read(wake_[0], drain, sizeof drain) > 0) {
            }
            return nullptr;
        }
        auto job = sends_.front();
        sends_.pop_front();
        return job;
    }

    void stop() {
        std::lock_guard l(mu_);
        stop_ = true;
        for (auto& job : sends_) job->result.set_value("vexa web is ending");
        sends_.clear();
        cv_.notify_all();
    }

private:
    const Clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    WebState state_;
    std::shared_ptr<const std::string> update_;
    std::uint64_t seq_ = 0;
    int streams_ = 0;
    bool stop_ = false;
    std::deque<std::shared_ptr<SendJob>> sends_;
    int wake_[2] = {-1, -1};
};

// The trouble codes and the MIL of every ECU that answers (--obd): the
// requests of vexa obd dtc and readiness (services 03, 07 and 0A, and 01
// PID 01) to the functional identifier, a round every kObdCodesPeriod,
// pumped by the reading loop.  They take turns with the PID requests: the
// ECUs get one request at a time, as ISO 15765-4 has a tester ask (a new
// request would cut a long answer short), and neither kind starves the
// other.
class ObdCodes {
public:
    // The next OBD-II request slot: true when it went to a request of ours.
    bool take_turn(Hub& hub, double t) {
        const bool due = step_ > 0 || t >= next_round_;
        if (!due || !our_turn_) {
            our_turn_ = true;
            return false;
        }
        our_turn_ = false;
        if (step_ == 0) next_round_ = t + kObdCodesPeriod;
        if (!x_.start(VEXA_ISOTP_OBD_FUNCTIONAL_11, 0, false, kRequests[step_], kObdCodesWait)) next_step(hub, t);
        return true;
    }
    bool busy() const { return x_.running(); }
    // How long the reading loop may wait for a frame.
    std::uint16_t pause(std::uint16_t most) const { return x_.running() ? x_.pause(most) : most; }
    void feed(const text::CanFrame& f) {
        if (x_.running()) x_.feed(msg_of(f));
    }
    // Sends what is due; a request that is over gives its replies, and the
    // end of a round hands what it found to the page.
    void pump(Board& board, Hub& hub, double t) {
        if (!x_.running()) return;
        if (!x_.send_due(board.h())) throw Failure("cannot send a CAN frame on " + board.port());
        if (x_.done()) next_step(hub, t);
    }

private:
    static constexpr int kSteps = 4;
    inline static const Bytes kRequests[kSteps] = {{0x03}, {0x07}, {0x0A}, {0x01, 0x01}};

    void next_step(Hub& hub, double t) {
        for (const Reply& r : x_.replies()) {
            const auto key = std::make_pair(r.extended, r.id);
            auto at = round_.find(key);
            if (at == round_.end()) {
                if (round_.size() >= WebState::kMaxObdEcus) continue;
                at = round_.emplace(key, WebState::ObdEcu{}).first;
                at->second.ecu = r.id;
                at->second.extended = r.extended;
            }
            WebState::ObdEcu& e = at->second;
            if (step_ < 3) {
                std::vector<std::string> texts;
                if (!dtc_codes(r, texts).empty()) continue;
                for (std::string& c : texts) e.faults.push_back({std::move(c), kDtcListNames[step_]});
            } else if (vexa_obd_readiness rd; readiness_of(r, rd)) {
                e.mil = rd.mil;
                e.dtc_count = rd.dtc_count;
            }
        }
        if (++step_ < kSteps) return;
        step_ = 0;
        std::vector<WebState::ObdEcu> found;
        for (auto& [key, e] : round_) found.push_back(std::move(e));
        round_.clear();
        hub.with_state([&](WebState& s) { s.obd_faults(std::move(found), t); });
    }

    DiagExchange x_;
    int step_ = 0;  // the next request of the round
    double next_round_ = 0;
    bool our_turn_ = true;
    std::map<std::pair<bool, std::uint32_t>, WebState::ObdEcu> round_;
};

// One line per request, as it arrives, when --access-log names a file.
class AccessLog {
public:
    explicit AccessLog(const std::string& path) {
        if (path.empty()) return;
        file_ = std::fopen(path.c_str(), "a");
        if (!file_) throw Failure("cannot write the access log " + path);
    }
    ~AccessLog() {
        if (file_) std::fclose(file_);
    }
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void line(const httplib::Request& req) {
        if (!file_) return;
        std::lock_guard l(mu_);
        std::fprintf(file_, "%s %s %s %s\n", req.remote_addr.c_str(), req.method.c_str(),
                     printable(req.get_header_value("Host")).c_str(), printable(req.target).c_str());
        std::fflush(file_);
    }

private:
    std::mutex mu_;
    std::FILE* file_ = nullptr;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The board's identity as the page shows it.
WebState::Identity identity_of(Board& board) {
    WebState::Identity id;
    id.port = board.port();
    const auto& fw = board.firmware();
    char version[32];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u.%u", fw[0], fw[1], fw[2], fw[3], fw[4]);
    id.firmware = version;
    std::uint8_t speeds[8] = {}, sku[8] = {};
    if (vexa_can_sdk_get_uart_canbaudrate(board.h(), speeds) == 0) {
        id.uart_speed = be32(speeds);
        id.can_speed = be32(speeds + 4);
    }
    if (vexa_can_sdk_get_sku(board.h(), sku) == 0) id.sku = sku_text(sku);
    return id;
}

// Reads one board until it goes away (Failure) or a stop signal comes.
void serve_board(Board& board, const WebOptions& o, Hub& hub) {
    const WebState::Identity id = identity_of(board);
    hub.with_state([&](WebState& s) { s.connected(id, hub.now()); });
    hub.publish();
    double next_push = hub.now() + kPushPeriod;
    double next_obd = hub.now();
    std::size_t obd_next = 0, obd_count = 0;
    const ObdPid* pids = obd_pids(obd_count);
    Messages messages;
    ObdCodes codes;
    const Selection sel{true, true, false, false};
    // Asleep until the next update for the page or OBD-II request is due,
    // unless traffic or a frame to send comes first.
    auto until_due = [&](double t) {
        double left = next_push - t;
        if (o.obd && !codes.busy()) left = std::min(left, next_obd - t);
        return static_cast<std::uint16_t>(std::clamp(std::ceil(left * 1000), 1.0, 60000.0));
    };
    while (!stop_requested()) {
        const double t = hub.now();
        poll_channels(
            board, sel,
            [&](const Event& e) {
                vexa_vehicle_message m;
                const bool whole = messages.feed(e, m);
                if (e.kind == Kind::can) codes.feed(e.frame);
                hub.with_state([&](WebState& s) {
                    if (e.kind == Kind::can) {
                        s.traffic(can_row(e.frame.id), e.frame.data, e.frame.len, t);
                    } else {
                        s.traffic(j1939_row(e.port, e.j1939.pgn, e.j1939.source_address), e.frame.data, e.frame.len,
                                  t);
                    }
                    if (whole) s.j1939_message(m, t);
                });
            },
            codes.pause(until_due(t)), hub.wake_fd());
        codes.pump(board, hub, hub.now());
        // OBD-II replies: those of our requests, and any other the board
        // hands over.
        vexa_can_sdk_obd2_decoded d{};
        int reserved = 0;
        while (vexa_can_sdk_obd2_read_amount(board.h()) > 0 &&
               vexa_can_sdk_obd2_read_decode_All(board.h(), &d, &reserved) == 0) {
            if (const ObdPid* p = find_obd_pid(d.pid)) {
                hub.with_state([&](WebState& s) { s.obd_value(0, p->pid, p->name, p->unit, d.value, t); });
            }
        }
        if (o.obd && t >= next_obd && !codes.busy()) {
            if (!codes.take_turn(hub, t)) {
                send_obd_request(board, 1, pids[obd_next].pid);
                obd_next = (obd_next + 1) % obd_count;
            }
            next_obd = t + kObdPeriod;
        }
        while (auto job = hub.take_send()) {
            std::uint8_t reserved_byte = 0;
            const bool ok = vexa_can_sdk_write_raw_data(board.h(), msg_of(job->frame), &reserved_byte) == 0;
            job->result.set_value(ok ? "" : "the board did not take the frame");
        }
        if (t >= next_push) {
            hub.publish();
            next_push = t + kPushPeriod;
        }
    }
}

void add_routes(httplib::Server& svr, Hub& hub, AccessLog& log, const WebOptions& o, const std::string& host,
                const int& port) {
    const bool loopback = is_loopback(host);
    svr.set_pre_routing_handler([&log, &port, loopback, host](const httplib::Request& req, httplib::Response& res) {
        log.line(req);
        if (loopback && !host_allowed(req.get_header_value("Host"), host, port)) {
            res.status = 403;
            res.set_content("this server answers to its own address only\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Nothing of the page comes from elsewhere, nor may go elsewhere.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(web_page::kIndexHtml, "text/html; charset=utf-8");
    });
    svr.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(web_page::kAppJs, "text/javascript; charset=utf-8");
    });
    svr.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(web_page::kStyleCss, "text/css; charset=utf-8");
    });
    auto chart = std::make_shared<const std::string>(read_file(o.chart_js));
    if (chart->empty()) {
        std::fprintf(Console::err(), "vexa: %s not found (Debian: libjs-chart.js): the page shows no plots\n",
                     o.chart_js.c_str());
    }
    svr.Get("/chart.js", [chart](const httplib::Request&, httplib::Response& res) {
        if (chart->empty()) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "max-age=3600");
        res.set_content(*chart, "text/javascript; charset=utf-8");
    });
    svr.Get("/api/state", [&hub](const httplib::Request&, httplib::Response& res) {
        res.set_content(hub.snapshot(), "application/json");
    });
    svr.Get("/events", [&hub](const httplib::Request&, httplib::Response& res) {
        if (!hub.join()) {
            res.status = 503;
            res.set_content("too many streams\n", "text/plain");
            return;
        }
        auto seen = std::make_shared<std::uint64_t>(0);
        auto started = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, seen, started](std::size_t, httplib::DataSink& sink) {
                std::string event;
                if (!*started) {
                    *started = true;
                    event = "retry: 1000\nevent: snapshot\ndata: " + hub.snapshot(seen.get()) + "\n\n";
                } else {
                    bool stopped = false;
                    const auto update = hub.next(*seen, stopped);
                    if (stopped) return false;
                    event = update ? "event: update\ndata: " + *update + "\n\n" : ": keep-alive\n\n";
                }
                return sink.write(event.data(), event.size());
            },
            [&hub](bool) { hub.leave(); });
    });
    svr.Post("/api/send", [&hub, &o, loopback](const httplib::Request& req, httplib::Response& res) {
        const std::string presented = req.get_header_value("X-Vexa-Token");
        switch (send_access(loopback, o.token, req.has_header("X-Vexa-Token") ? &presented : nullptr,
                            req.has_header("X-Vexa-Send"))) {
            case SendAccess::read_only:
                res.status = 403;
                res.set_content("read-only: vexa web was started on another address without --token\n", "text/plain");
                return;
            case SendAccess::no_header:
                res.status = 403;
                res.set_content("refused: frames are sent from the page (X-Vexa-Send is missing)\n", "text/plain");
                return;
            case SendAccess::refused:
                res.status = 403;
                res.set_content("refused: the token is missing or wrong\n", "text/plain");
                return;
            case SendAccess::allowed: break;
        }
        auto job = std::make_shared<SendJob>();
        const std::string why = text::parse_frame(req.body, job->frame);
        if (!why.empty()) {
            res.status = 400;
            res.set_content(why + "\n", "text/plain");
            return;
        }
        auto done = job->result.get_future();
        if (!hub.queue_send(job)) {
            res.status = 503;
            res.set_content("too many frames waiting\n", "text/plain");
            return;
        }
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            res.status = 504;
            res.set_content("no board to send it\n", "text/plain");
            return;
        }
        const std::string result = done.get();
        res.status = result.empty() ? 200 : 502;
        res.set_content(result.empty() ? "sent " + text::format_frame(job->frame) + "\n" : result + "\n",
                        "text/plain");
    });
}

}  // namespace

int cmd_web(const Target& t, const WebOptions& o) {
    std::string host;
    int port = 0;
    const std::string why = parse_listen(o.listen, host, port);
    if (!why.empty()) throw Failure("--listen: " + why, 2);
    const bool loopback = is_loopback(host);
    if (!o.token.empty() && o.token.size() < 8) throw Failure("--token: at least 8 characters are needed", 2);

    Hub hub(Clock::now());
    hub.with_state([&](WebState& s) { s.set_access(loopback || !o.token.empty(), !o.token.empty()); });
    AccessLog log(o.access_log);
    httplib::Server svr;
    svr.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    svr.set_keep_alive_timeout(2);
    svr.set_read_timeout(5);
    svr.set_write_timeout(5);
    svr.set_payload_max_length(4096);
    add_routes(svr, hub, log, o, host, port);
    if (port == 0) {
        port = svr.bind_to_any_port(host);
        if (port < 0) throw Failure("cannot listen on " + o.listen);
    } else if (!svr.bind_to_port(host, port)) {
        throw Failure("cannot listen on " + o.listen);
    }
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::fprintf(Console::out(), "serving http://%s:%d/%s\n", shown.c_str(), port,
                 loopback || !o.token.empty() ? "" : " (read-only)");
    std::fflush(Console::out());

    install_stop_signals();
    std::thread server([&svr] { svr.listen_after_bind(); });
    // However the loop ends, the streams end and the server's threads are
    // joined before what they use goes.
    struct Ending {
        Hub& hub;
        httplib::Server& svr;
        std::thread& server;
        ~Ending() {
            hub.stop();
            svr.stop();
            server.join();
        }
    } ending{hub, svr, server};
    while (!stop_requested()) {
        try {
            Board board(t);
            serve_board(board, o, hub);
        } catch (const Failure& f) {
            hub.with_state([&](WebState& s) { s.disconnected(f.what(), hub.now()); });
            hub.publish();
            // A send for a board that is not there fails at once.
            while (auto job = hub.take_send()) job->result.set_value("no board: " + std::string(f.what()));
            const auto until = Clock::now() + kReopenPause;
            while (!stop_requested() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return interrupted_status();
}

}  // namespace vexa::tool
