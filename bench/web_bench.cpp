// vexa web with a browser attached, against vexa dump to /dev/null, both
// on the truck at its normal rates, measured in the same run.
//
//   web_bench [--seconds S] [--reps R] [--no-browser]
//
// Two vexa-sim --truck processes, each on a pseudo-terminal of its own:
// vexa web on one with headless chromium showing its page (or, with
// --no-browser or no chromium, a plain Server-Sent Events client of this
// program reading /events), vexa dump > /dev/null on the other.  All stay
// alive for the whole run; each repetition measures, over S seconds
// (default 5), the CPU of the vexa web process and of the vexa dump
// process (all threads, /proc/PID/task/*/schedstat) as a share of one
// core.  The goal: vexa web at most 2 % of a core (median of R
// repetitions, default 5); vexa dump is the floor of the same traffic.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

using namespace vexa::bench;

namespace {

#ifndef VEXA_TOOL_PATH
#define VEXA_TOOL_PATH "vexa"
#endif
#ifndef VEXA_SIM_PATH
#define VEXA_SIM_PATH "vexa-sim"
#endif
constexpr const char* kChromium = "/usr/lib/chromium/chromium";
constexpr double kGoalPercent = 2.0;

// A child in a process group of its own, its standard output on a pipe
// (or /dev/null), the rest of it at /dev/null.
struct Child {
    pid_t pid = -1;
    int out = -1;

    static Child start(const std::vector<std::string>& args, bool piped) {
        int fds[2] = {-1, -1};
        if (piped && pipe(fds) != 0) std::exit(1);
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            setpgid(0, 0);
            const int null = open("/dev/null", O_RDWR);
            dup2(piped ? fds[1] : null, 1);
            dup2(null, 2);
            dup2(null, 0);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (piped) {
            close(fds[1]);
            c.out = fds[0];
        }
        return c;
    }

    // The first line of its output, waiting up to 10 s.
    std::string first_line() const {
        std::string line;
        char ch = 0;
        pollfd p{out, POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(out, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }

    void stop() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        if (out >= 0) close(out);
        pid = -1;
    }
};

double cpu_of(pid_t pid) {
    double sum = 0;
    for (const ThreadFigures& t : thread_figures(pid)) sum += t.cpu_seconds;
    return sum;
}

// Reads the page's event stream until `stop`, as a browser would.
void sse_client(int port, const std::atomic<bool>& stop, std::atomic<long>& events) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "web_bench: cannot connect to port %d\n", port);
        std::exit(1);
    }
    const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::exit(1);
    char buf[65536];
    while (!stop) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i + 6 <= n; ++i) events += std::memcmp(buf + i, "event:", 6) == 0;
    }
    close(s);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = static_cast<double>(option(argc, argv, "--seconds", 5));
    const int reps = static_cast<int>(option(argc, argv, "--reps", 5));
    const bool browser = !flag(argc, argv, "--no-browser") && access(kChromium, X_OK) == 0;
    signal(SIGPIPE, SIG_IGN);

    Child sim_web = Child::start({VEXA_SIM_PATH, "--truck"}, true);
    Child sim_dump = Child::start({VEXA_SIM_PATH, "--truck"}, true);
    const std::string web_port = sim_web.first_line(), dump_port = sim_dump.first_line();
    Child web = Child::start({VEXA_TOOL_PATH, "web", "--port", web_port, "--listen", "127.0.0.1:0"}, true);
    const std::string served = web.first_line();  // "serving http://127.0.0.1:PORT/"
    const std::size_t colon = served.rfind(':');
    if (served.rfind("serving http://", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "web_bench: vexa web did not start (%s)\n", served.c_str());
        return 1;
    }
    const int port = std::atoi(served.c_str() + colon + 1);
    const std::string url = served.substr(std::strlen("serving "));
    Child dump = Child::start({VEXA_TOOL_PATH, "dump", "--port", dump_port}, false);

    std::atomic<bool> stop{false};
    std::atomic<long> events{0};
    std::thread client;
    Child chromium;
    char profile[] = "/tmp/vexa-web-bench-XXXXXX";
    if (browser) {
        if (!mkdtemp(profile)) return 1;
        chromium = Child::start({kChromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                 std::string("--user-data-dir=") + profile, "--no-first-run",
                                 "--disable-background-networking",
                                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", url},
                                false);
    } else {
        client = std::thread([&] { sse_client(port, stop, events); });
    }
    // The page is up and the traffic flowing before the first repetition.
    sleep_until_ns(monotonic_ns() + 3000000000LL);

    std::printf("web_bench: truck at its normal rates (about 80 J1939 frames/s on two ports), %s attached\n",
                browser ? "headless chromium" : "an SSE client");
    std::vector<double> web_pct, dump_pct;
    for (int r = 0; r < reps; ++r) {
        const double w0 = cpu_of(web.pid), d0 = cpu_of(dump.pid), t0 = wall_seconds();
        sleep_until_ns(monotonic_ns() + static_cast<std::int64_t>(seconds * 1e9));
        const double span = wall_seconds() - t0;
        web_pct.push_back((cpu_of(web.pid) - w0) / span * 100);
        dump_pct.push_back((cpu_of(dump.pid) - d0) / span * 100);
    }
    std::printf("CPU %% of a core over %d x %.0f s      min     median  max\n", reps, seconds);
    std::printf("  vexa web (page attached)     ");
    print_spread(spread(web_pct), "%7.2f ");
    std::printf("\n  vexa dump > /dev/null        ");
    print_spread(spread(dump_pct), "%7.2f ");
    std::printf("\n");
    if (!browser) std::printf("  events the client took: %ld\n", events.load());
    const double median_web = spread(web_pct).median;
    std::printf("goal: vexa web at most %.1f %% of a core: %s (median %.2f %%)\n", kGoalPercent,
                median_web <= kGoalPercent ? "met" : "NOT MET", median_web);

    stop = true;
    if (client.joinable()) client.join();
    chromium.stop();
    dump.stop();
    web.stop();
    sim_web.stop();
    sim_dump.stop();
    if (browser) {
        const std::string rm = std::string("rm -rf ") + profile;
        if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "web_bench: %s left\n", profile);
    }
    return 0;
}
