// Load tool: measures a running bridge on loopback against the limit of
// the same machine (a plain TCP ping-pong) and prints one table.
//
//   rigvane_load --port 5999 --pid <bridge pid> [--rounds 5] [--micro results.csv]
//                [--row "figure|value|unit|target|verdict"]...
//   rigvane_load --port 5999 --only N
//   rigvane_load --free-port
//
// Each figure is the median of its rounds. The second form just makes N
// get_version round trips on one connection, for counting what the bridge
// does per request under a tracer. The third prints a loopback port that
// was free a moment ago. Exits 1 when any reply was wrong.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/load/control_client.h"
#include "bench/load/figures.h"
#include "bench/load/ping_pong.h"
#include "bench/load/raw_socket.h"
#include "bench/load/scenarios.h"

namespace {

// Counts taken from the command line, with their defaults. In table mode each figure is taken once
// per round, so the total work grows with rounds.
struct Settings {
  load::Target target;
  std::size_t rounds = 5;
  // Round trips per round for the ping-pong and for each get_version latency figure. With several
  // connections this total is shared out among them, not multiplied.
  std::size_t requests = 20000;
  std::size_t connections = 4;
  std::size_t pipelined = 100000;
  std::size_t sessions = 2000;
  std::size_t scans = 2000;
  std::size_t idle = 200;
  // Zero selects the table. Any other value selects the single-connection run of that many
  // requests, which needs no pid.
  std::size_t only = 0;
  std::string micro;
  // Ready-made table rows in the order given, split into cells only when the table is printed.
  std::vector<std::string> rows;
};

// Exits with 2, so a caller can tell a bad command line from wrong replies, which exit with 1.
[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: rigvane_load --port N --pid PID [--rounds R] [--requests N] "
               "[--connections C] [--pipelined N] [--sessions N] [--scans N] [--idle N] "
               "[--micro CSV] [--row 'figure|value|unit|target|verdict']...\n"
               "       rigvane_load --port N --only REQUESTS\n");
  std::exit(2);
}

// Reads flag and value pairs into Settings and leaves through Usage when a flag is unknown or a
// needed value is absent, so the caller gets settings with a port and at least one round.
Settings Parse(int argc, char** argv) {
  Settings settings;
  std::size_t port = 0;
  std::size_t pid = 0;
  // Maps each numeric flag to the variable it fills, so a new one needs only an entry here. The
  // port and pid go through locals because their fields have other types than the table's
  // pointers.
  const std::map<std::string, std::size_t*> numbers = {
      {"--port", &port},
      {"--pid", &pid},
      {"--rounds", &settings.rounds},
      {"--requests", &settings.requests},
      {"--connections", &settings.connections},
      {"--pipelined", &settings.pipelined},
      {"--sessions", &settings.sessions},
      {"--scans", &settings.scans},
      {"--idle", &settings.idle},
      {"--only", &settings.only},
  };
  // Steps over whole pairs only: with argc 4 it handles arguments 1 and 2 and stops before the
  // lone argument 3.
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string flag = argv[k];
    const std::string value = argv[k + 1];
    if (const auto number = numbers.find(flag); number != numbers.end()) {
      *number->second = static_cast<std::size_t>(std::stoul(value));
    } else if (flag == "--micro") {
      settings.micro = value;
    } else if (flag == "--row") {
      settings.rows.push_back(value);
    } else {
      Usage();
    }
  }
  // The program name plus whole pairs makes argc odd, so an even argc means a flag was left
  // without its value.
  if (argc % 2 == 0) Usage();
  settings.target.port = static_cast<unsigned short>(port);
  settings.target.pid = static_cast<pid_t>(pid);
  // The pid is needed only for the table, whose memory figure reads the process's status. Zero
  // rounds would leave no values to take a median of.
  if (settings.target.port == 0 || (settings.only == 0 && settings.target.pid == 0) ||
      settings.rounds == 0) {
    Usage();
  }
  return settings;
}

// Every figure's value in each round, by name.
using Rounds = std::map<std::string, std::vector<double>>;

// Runs every scenario once and appends one value per figure, so after R rounds each name holds R
// values. The names used here are the keys PrintTable looks up; renaming one means changing both
// places.
void RunRound(const Settings& s, Rounds& rounds, load::Failures& failures) {
  // Messages of the size the bridge handles: a framed request with a
  // five-digit id, and its reply.
  const std::size_t requestBytes = load::ClientTextFrame(load::VersionRequest(10000)).size();
  // A WebSocket server sends its frames unmasked, so a short text reply (up to 125 bytes) has a
  // two-byte header before the payload.
  const std::size_t replyBytes = 2 + load::VersionReply(10000).size();
  const load::Summary limit = load::PingPong(requestBytes, replyBytes, s.requests);
  rounds["pp.rate"].push_back(limit.perSecond);
  rounds["pp.p50"].push_back(limit.p50);
  rounds["pp.p99"].push_back(limit.p99);
  const load::Summary tcpSessions = load::TcpSessions(requestBytes, replyBytes, s.sessions);
  rounds["tcpsess.rate"].push_back(tcpSessions.perSecond);
  rounds["tcpsess.p50"].push_back(tcpSessions.p50);

  const load::Summary one = load::RoundTrips(s.target, 1, s.requests, failures);
  rounds["rtt1.rate"].push_back(one.perSecond);
  rounds["rtt1.p50"].push_back(one.p50);
  rounds["rtt1.p99"].push_back(one.p99);

  // The division keeps the total near that of the single connection: 20000 requests over 4
  // connections are 5000 each. A remainder is dropped, so 3 connections would make 6666 each,
  // 19998 in all.
  const load::Summary many =
      load::RoundTrips(s.target, s.connections, s.requests / s.connections, failures);
  rounds["rttN.rate"].push_back(many.perSecond);
  rounds["rttN.p50"].push_back(many.p50);
  rounds["rttN.p99"].push_back(many.p99);

  rounds["pipe.rate"].push_back(load::Pipelined(s.target, s.pipelined, failures));

  // The same over wss://, on the same port, in the same round.
  load::Target secure = s.target;
  // Set on a copy, so the plain sessions, scans and idle connections below still use the target as
  // it was given.
  secure.tls = true;
  const load::Summary wss = load::RoundTrips(secure, 1, s.requests, failures);
  rounds["wss1.rate"].push_back(wss.perSecond);
  rounds["wss1.p50"].push_back(wss.p50);
  rounds["wss1.p99"].push_back(wss.p99);
  const load::Summary wssSessions = load::Sessions(secure, s.sessions, failures);
  rounds["wsssess.rate"].push_back(wssSessions.perSecond);
  rounds["wsssess.p50"].push_back(wssSessions.p50);

  const load::Summary sessions = load::Sessions(s.target, s.sessions, failures);
  rounds["sess.rate"].push_back(sessions.perSecond);
  rounds["sess.p50"].push_back(sessions.p50);
  rounds["sess.p99"].push_back(sessions.p99);

  const load::Summary scans = load::ScanRoundTrips(s.target, s.scans, failures);
  rounds["scan.p50"].push_back(scans.p50);
  rounds["scan.p99"].push_back(scans.p99);

  rounds["idle.kib"].push_back(load::IdleConnectionKiB(s.target, s.idle, failures));
}

// name -> median CPU time in ns, from Google Benchmark's CSV: the "_median"
// aggregates of repeated runs, or the plain rows of a single run.
std::vector<std::pair<std::string, double>> ReadMicro(const std::string& file) {
  // Both kinds of row are collected because it is known only at the end of the file whether
  // medians are present.
  std::vector<std::pair<std::string, double>> plain;
  std::vector<std::pair<std::string, double>> medians;
  // Factors to nanoseconds, so 1.5 in a row marked us becomes 1500. The table also serves as a
  // filter, since rows with another unit are skipped.
  const std::map<std::string, double> scale = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
  const std::string suffix = "_median";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream split(line);
    std::string cell;
    while (std::getline(split, cell, ',')) cells.push_back(cell);
    // Skips context lines and anything else too short to hold the name, CPU time and unit. The
    // column header has enough cells but falls out at the unit check.
    if (cells.size() < 5) continue;
    const auto unit = scale.find(cells[4]);
    if (unit == scale.end()) continue;
    std::string name = cells[0];
    // Quotes must go before the suffix is tested, or a quoted name would end in a quote and not in
    // _median.
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    // CPU time, not real time: other processes on a shared CPU do not count.
    const double ns = std::stod(cells[3]) * unit->second;
    // A name such as BM_ScanTree/10_median is stored as BM_ScanTree/10, the form PrintTable
    // compares with. The size test keeps the start position from wrapping below zero.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
      medians.emplace_back(name, ns);
    } else {
      plain.emplace_back(name, ns);
    }
  }
  // With medians present, the plain list also holds the single repetitions and the other
  // aggregates, so it is dropped whole.
  return medians.empty() ? plain : medians;
}

// Formats with a fixed number of decimals, so Fixed(1234.56, 1) gives 1234.6. snprintf cuts off
// text that does not fit the buffer.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Row(const std::string& figure, const std::string& value, const std::string& unit,
         const std::string& ratio, const std::string& target, const std::string& verdict) {
  std::printf("| %-46s | %12s | %-10s | %9s | %-16s | %-10s |\n", figure.c_str(), value.c_str(),
              unit.c_str(), ratio.c_str(), target.c_str(), verdict.c_str());
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// Reduces each figure to its median, then prints measured rows, micro benchmark rows and the
// caller's own rows. Verdicts compare unrounded values, so a p50 at 1.154 times the ping-pong
// shows 1.15x and still counts as MISSED.
void PrintTable(const Settings& s, Rounds& r) {
  std::map<std::string, double> m;
  for (auto& [name, values] : r) m[name] = load::Median(values);
  const double ppRate = m["pp.rate"];
  const double ppP50 = m["pp.p50"];
  const double ppP99 = m["pp.p99"];
  // Ratio to the ping-pong: 55 us against 50 us gives 1.10x. A limit of zero gives a dash in place
  // of a division.
  const auto times = [](double value, double limit) {
    return limit > 0 ? Fixed(value / limit, 2) + "x" : std::string("-");
  };

  std::printf(
      "Medians of %zu rounds. Ratios: time / ping-pong time of the same percentile, "
      "rate / ping-pong round trips per second.\n\n",
      s.rounds);
  Row("figure", "value", "unit", "ratio", "target", "");
  // Each dash run is two longer than the column width in Row, to cover the spaces beside the bars.
  // Change the two together.
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(14, '-').c_str(),
              std::string(12, '-').c_str(), std::string(11, '-').c_str(),
              std::string(18, '-').c_str(), std::string(12, '-').c_str());
  Row("TCP ping-pong (the limit), round trips", Fixed(ppRate, 0), "1/s", "1.00x", "", "");
  Row("TCP ping-pong p50", Fixed(ppP50, 1), "us", "1.00x", "", "");
  Row("TCP ping-pong p99", Fixed(ppP99, 1), "us", "1.00x", "", "");
  Row("get_version, 1 connection", Fixed(m["rtt1.rate"], 0), "req/s", times(m["rtt1.rate"], ppRate),
      "", "");
  Row("get_version, 1 connection, p50", Fixed(m["rtt1.p50"], 1), "us", times(m["rtt1.p50"], ppP50),
      "<= 1.15x", Verdict(m["rtt1.p50"] <= 1.15 * ppP50));
  Row("get_version, 1 connection, p99", Fixed(m["rtt1.p99"], 1), "us", times(m["rtt1.p99"], ppP99),
      "", "");
  const std::string many = "get_version, " + std::to_string(s.connections) + " connections";
  Row(many, Fixed(m["rttN.rate"], 0), "req/s", times(m["rttN.rate"], ppRate), "", "");
  Row(many + ", p50", Fixed(m["rttN.p50"], 1), "us", times(m["rttN.p50"], ppP50), "", "");
  Row(many + ", p99", Fixed(m["rttN.p99"], 1), "us", times(m["rttN.p99"], ppP99), "", "");
  // The ratio may well exceed 1x, because many requests are under way at once while the ping-pong
  // waits for each reply.
  Row("get_version pipelined, 1 connection", Fixed(m["pipe.rate"], 0), "req/s",
      times(m["pipe.rate"], ppRate), ">= 100000/s", Verdict(m["pipe.rate"] >= 100000));
  Row("plain TCP sessions (the limit for sessions)", Fixed(m["tcpsess.rate"], 0), "sessions/s",
      times(m["tcpsess.rate"], ppRate), "", "");
  Row("plain TCP session p50", Fixed(m["tcpsess.p50"], 1), "us", times(m["tcpsess.p50"], ppP50), "",
      "");
  Row("whole sessions", Fixed(m["sess.rate"], 0), "sessions/s", times(m["sess.rate"], ppRate),
      ">= 4500/s", Verdict(m["sess.rate"] >= 4500));
  Row("whole session p50", Fixed(m["sess.p50"], 1), "us", times(m["sess.p50"], ppP50), "", "");
  Row("whole session p50 / plain TCP session p50", Fixed(m["sess.p50"] / m["tcpsess.p50"], 2), "x",
      "", "", "");
  Row("whole session p99", Fixed(m["sess.p99"], 1), "us", times(m["sess.p99"], ppP99), "", "");
  Row("get_version over wss://, 1 connection", Fixed(m["wss1.rate"], 0), "req/s",
      times(m["wss1.rate"], ppRate), "", "");
  Row("get_version over wss://, p50", Fixed(m["wss1.p50"], 1), "us", times(m["wss1.p50"], ppP50),
      "", "");
  // Judged against the plain connection's p50 from the same run, not against the ping-pong.
  Row("get_version p50, wss:// / ws://", Fixed(m["wss1.p50"] / m["rtt1.p50"], 2), "x", "",
      "<= 1.2x", Verdict(m["wss1.p50"] <= 1.2 * m["rtt1.p50"]));
  Row("get_version over wss://, p99", Fixed(m["wss1.p99"], 1), "us", times(m["wss1.p99"], ppP99),
      "", "");
  Row("whole wss:// sessions (TLS handshake included)", Fixed(m["wsssess.rate"], 0), "sessions/s",
      times(m["wsssess.rate"], ppRate), "", "");
  Row("whole wss:// session p50", Fixed(m["wsssess.p50"], 1), "us", times(m["wsssess.p50"], ppP50),
      "", "");
  Row("scan_com_ports round trip (this /sys), p50", Fixed(m["scan.p50"], 1), "us",
      times(m["scan.p50"], ppP50), "< 330 us", Verdict(m["scan.p50"] < 330));
  Row("scan_com_ports round trip (this /sys), p99", Fixed(m["scan.p99"], 1), "us",
      times(m["scan.p99"], ppP99), "", "");
  Row("resident memory per idle connection", Fixed(m["idle.kib"], 1), "KiB", "-", "<= 24 KiB",
      Verdict(m["idle.kib"] <= 24));

  if (!s.micro.empty()) {
    const auto micro = ReadMicro(s.micro);
    // Found in a pass of its own, so the /100 row can be judged wherever the /10 row stands in the
    // file. It stays zero when there is no such row, and then no target is shown.
    double scan10 = 0;
    for (const auto& [name, ns] : micro) {
      if (name == "BM_ScanTree/10") scan10 = ns;
    }
    for (const auto& [name, ns] : micro) {
      std::string target;
      std::string verdict;
      // Checks how cost grows: with 4000 ns for /10, the /100 row may take up to 48000 ns, and
      // 44000 ns prints as met 11.0x.
      if (name == "BM_ScanTree/100" && scan10 > 0) {
        target = "<= 12x /10";
        verdict = Verdict(ns <= 12 * scan10) + " " + Fixed(ns / scan10, 1) + "x";
      } else if (name == "BM_ScanSys") {
        target = "< 330 us";
        verdict = Verdict(ns < 330e3);
      }
      Row("micro " + name, Fixed(ns / 1000, 3), "us", times(ns / 1000, ppP50), target, verdict);
    }
  }
  for (const std::string& extra : s.rows) {
    std::vector<std::string> cells;
    std::stringstream split(extra);
    std::string cell;
    while (std::getline(split, cell, '|')) cells.push_back(cell);
    // Makes exactly five cells, since a row may come with fewer or more: with figure|value|unit
    // alone, target and verdict are empty, and a sixth cell is dropped.
    cells.resize(5);
    Row(cells[0], cells[1], cells[2], "-", cells[3], cells[4]);
  }
}

}  // namespace

// Picks one of the three modes. The free-port form is tested before Parse, which would reject a
// flag without a value.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--free-port") {
    // The temporary listener lives until the end of this statement, so the port is released once
    // it has been printed.
    std::printf("%u\n", static_cast<unsigned>(load::RawListener().port()));
    return 0;
  }
  const Settings settings = Parse(argc, argv);
  Rounds rounds;
  load::Failures failures;
  // The timing summary is ignored here; only the requests made and their failures count.
  if (settings.only > 0) {
    load::RoundTrips(settings.target, 1, settings.only, failures);
    for (const std::string& example : failures.examples()) std::printf("%s\n", example.c_str());
    return failures.count() == 0 ? 0 : 1;
  }
  for (std::size_t k = 0; k < settings.rounds; ++k) {
    // Progress goes to stderr, so that stdout holds just the table and the closing message.
    std::fprintf(stderr, "round %zu of %zu\n", k + 1, settings.rounds);
    RunRound(settings, rounds, failures);
  }
  PrintTable(settings, rounds);
  // The table is printed even after failures; the exit status tells whether to rely on it.
  if (failures.count() > 0) {
    std::printf("\nFAILURES: %zu wrong or missing replies, e.g.:\n", failures.count());
    for (const std::string& example : failures.examples()) std::printf("  %s\n", example.c_str());
    return 1;
  }
  std::printf("\nEvery reply checked: no failures.\n");
  return 0;
}
