// wss:// and ws:// on one port of the real program, and TLS peers that
// misbehave.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/data_folder.h"
#include "certificate/certificate.h"
#include "certificate/key_pair_files.h"
#include "tests/process/raw_websocket.h"
#include "tests/support/bridge_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tls_client.h"
#include "tests/support/ws_client.h"

namespace {

using test_support::BridgeOptions;
using test_support::BridgeProcess;
using test_support::CountOccurrences;
using test_support::TcpClient;
using test_support::TempDir;
using test_support::TlsClient;
using testing::HasSubstr;

const char kGetVersion[] = R"({"cmd":"get_version","id":1})";
const char kVersionReply[] =
    R"({"audio":false,"cmd":"get_version","id":1,"status":"ok","version":"1.0.1"})";
const char kTlsFailed[] = "TLS handshake failed: ";
constexpr bool kSanitized = test_support::kAddressSanitized || test_support::kThreadSanitized;

BridgeOptions Foreground(unsigned short port, BridgeOptions options = {}) {
  options.args.insert(options.args.begin(), {"--no-daemon", "--port", std::to_string(port)});
  return options;
}

// The log's records without their time stamps, from `from` on.
std::vector<std::string> Messages(const std::string& log, std::size_t from = 0) {
  static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\.\d{3}\] )");
  std::vector<std::string> messages;
  std::size_t at = from;
  while (at < log.size()) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    messages.push_back(std::regex_replace(line, stamp, ""));
    if (end == std::string::npos) {
      break;
    }
    at = end + 1;
  }
  return messages;
}

// The fingerprint the start-up record names.
std::string LoggedFingerprint(const std::string& log) {
  static const std::regex record(R"(certificate (\S+) \(SHA-256 ([0-9A-F:]{95})\))");
  std::smatch match;
  return std::regex_search(log, match, record) ? match[2].str() : std::string();
}

// One exchange as a client of either scheme sees it: what it sends, step by
// step (each after the previous answer's head has arrived), and everything
// that came back until the program closed the connection.
struct Exchange {
  const char* name;
  std::vector<std::string> steps;
};

// Waits for the head of each answer before the next step, as a browser
// waits for the 101 before its first frame.
template <class Client>
std::string RunExchange(Client& client, const Exchange& exchange) {
  std::string received;
  for (std::size_t i = 0; i < exchange.steps.size(); ++i) {
    EXPECT_TRUE(client.Send(exchange.steps[i])) << exchange.name;
    if (i + 1 < exchange.steps.size()) {
      received += client.ReadUntil("\r\n\r\n").value_or("<no head>");
    }
  }
  const TcpClient::Rest rest = client.ReadUntilClose();
  EXPECT_TRUE(rest.closed) << exchange.name;
  return received + rest.data;
}

class TlsProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bridge_.WaitForOutput("/control.ws on the same port")) << bridge_.Output();
  }

  test_support::TlsOptions Verified(const std::string& name = "127.0.0.1") const {
    return {bridge_.DataFolder() / certificate::kCertificateFileName, name};
  }

  // A plain client is still served in full.
  void ExpectServesANewClient() {
    test_support::WsClient client;
    ASSERT_TRUE(client.Connect(port_, "/control.ws?session=after")) << client.UpgradeResponse();
    ASSERT_TRUE(client.SendText(kGetVersion));
    EXPECT_EQ(client.Read().payload, kVersionReply);
    EXPECT_TRUE(client.Close());
  }

  // Polls until `count` records start with `message`, then a little longer
  // in case more come; the count found.
  std::size_t CountRecords(const std::string& message, std::size_t count) {
    bridge_.WaitForOutput(message);
    for (int poll = 0; poll < 2000 && CountOccurrences(bridge_.Output(), message) < count; ++poll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CountOccurrences(bridge_.Output(), message);
  }

  unsigned short port_ = test_support::FreePort();
  BridgeProcess bridge_{Foreground(port_)};
};

TEST_F(TlsProcessTest, BothSchemesGetTheSameBytesAndRecords) {
  using process_test::ClientFrame;
  using process_test::NormalCloseFrame;
  using process_test::UpgradeRequest;
  const std::string preflight =
      "OPTIONS /control.ws HTTP/1.1\r\nHost: 127.0.0.1\r\nAccess-Control-Request-Method: GET\r\n";
  const std::vector<Exchange> exchanges = {
      {"session",
       {UpgradeRequest("/control.ws?session=both", "Origin: http://localhost:8080\r\n"),
        ClientFrame(process_test::kText, kGetVersion) + NormalCloseFrame()}},
      {"preflight", {preflight + "Origin: http://localhost:8080\r\n\r\n"}},
      {"refused preflight", {preflight + "Origin: https://evil.example\r\n\r\n"}},
      {"refused origin",
       {UpgradeRequest("/control.ws?session=both", "Origin: https://evil.example\r\n")}},
      {"unknown target", {UpgradeRequest("/other")}},
      {"no session", {UpgradeRequest("/control.ws")}},
      {"not an upgrade", {"GET /control.ws?session=both HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}},
      // The serial channel runs its WebSocket asynchronously on the
      // connection's own context, which a TLS stream brings with it.
      {"serial session",
       {UpgradeRequest("/serial.ws?session=both", "Origin: http://localhost:8080\r\n"),
        ClientFrame(process_test::kText,
                    R"({"cmd":"open","id":1,"com":"/etc/passwd","baudRate":9600})") +
            NormalCloseFrame()}},
  };

  std::vector<std::string> plain;
  const std::size_t plainStart = bridge_.Output().size();
  for (const Exchange& exchange : exchanges) {
    TcpClient client = TcpClient::Connect(port_);
    plain.push_back(RunExchange(client, exchange));
  }
  EXPECT_THAT(plain.back(), HasSubstr(R"("code":"PORT_NOT_FOUND")"))
      << "the serial session answered";
  // Both records come after the client has seen the connection end.
  ASSERT_EQ(CountRecords("control client disconnected (session=both)", 1), 1u);
  ASSERT_EQ(CountRecords("control connection failed: ", 1), 1u);
  ASSERT_EQ(CountRecords("serial client disconnected (session=both)", 1), 1u);
  const std::size_t tlsStart = bridge_.Output().size();

  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    std::string error;
    auto client = TlsClient::Connect(port_, Verified(), &error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(RunExchange(*client, exchanges[i]), plain[i]) << exchanges[i].name;
  }
  ASSERT_EQ(CountRecords("control client disconnected (session=both)", 2), 2u);
  ASSERT_EQ(CountRecords("control connection failed: ", 2), 2u);
  ASSERT_EQ(CountRecords("serial client disconnected (session=both)", 2), 2u);

  const std::string log = bridge_.Output();
  const std::vector<std::string> plainRecords = Messages(log.substr(0, tlsStart), plainStart);
  EXPECT_THAT(plainRecords, testing::Contains(HasSubstr("control client connected")));
  EXPECT_THAT(plainRecords, testing::Contains(HasSubstr("serial client connected")));
  EXPECT_EQ(Messages(log, tlsStart), plainRecords) << log;
  EXPECT_EQ(log.find(kTlsFailed), std::string::npos) << log;
}

TEST_F(TlsProcessTest, CertificateIsTheOnlyTrustAnchorForItsOwnNames) {
  for (const std::string name : {"127.0.0.1", "localhost"}) {
    std::string error;
    EXPECT_TRUE(TlsClient::Connect(port_, Verified(name), &error)) << name << ": " << error;
  }
  for (const std::string name : {"example.com", "127.0.0.2", "rigvane.com"}) {
    std::string error;
    EXPECT_FALSE(TlsClient::Connect(port_, Verified(name), &error)) << name;
    EXPECT_THAT(error, HasSubstr("mismatch")) << name;
  }
}

// A peer that fails in or right after the TLS handshake.
struct TlsFault {
  const char* name;
  std::function<void(unsigned short port, const std::function<void()>& meanwhile)> act;
  std::string record;  // the one WARN it costs
};

std::ostream& operator<<(std::ostream& out, const TlsFault& fault) { return out << fault.name; }

// Connects raw, sends `bytes`, lets the program serve others meanwhile, and
// expects the program to end this connection by itself.
std::function<void(unsigned short, const std::function<void()>&)> SendsRaw(std::string bytes) {
  return [bytes](unsigned short port, const std::function<void()>& meanwhile) {
    TcpClient client = TcpClient::Connect(port);
    ASSERT_TRUE(client.Send(bytes));
    meanwhile();
    EXPECT_TRUE(client.ReadUntilClose().closed);
  };
}

const TlsFault kTlsFaults[] = {
    // The record header of a ClientHello, and then nothing: the handshake's
    // deadline ends it.
    {"StallsInTheHandshake", SendsRaw(std::string("\x16\x03\x01", 3)),
     std::string(kTlsFailed) + "Connection timed out"},
    {"SendsGarbageAfterTheHandshakeByte",
     SendsRaw(std::string("\x16\x03\x01\x00\x08", 5) + "garbage!" + std::string(64, '\xff')),
     kTlsFailed},
    {"PlainClientStartingWith0x16",
     SendsRaw("\x16GET /control.ws?session=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), kTlsFailed},
    // The reset reaches the look at the first byte, which must hand it on
    // rather than let it pass for an orderly end.
    {"ResetsBeforeSendingAnything",
     [](unsigned short port, const std::function<void()>& meanwhile) {
       TcpClient client = TcpClient::Connect(port);
       const linger abort{1, 0};
       ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       client.Close();
       meanwhile();
     },
     "handshake read failed: Connection reset by peer"},
    {"TlsClientThatNeverCompletesTheUpgrade",
     [](unsigned short port, const std::function<void()>& meanwhile) {
       std::string error;
       auto client = TlsClient::Connect(port, {}, &error);
       ASSERT_TRUE(client) << error;
       ASSERT_TRUE(client->Send("GET /control.ws?session=x HTTP/1.1\r\nHost: 127.0.0.1\r\nUpg"));
       meanwhile();
       client->Close();
     },
     "handshake read failed: partial message"},
};

class TlsFaultTest : public TlsProcessTest, public testing::WithParamInterface<TlsFault> {};

TEST_P(TlsFaultTest, CostsItsOwnConnectionOnlyAndOneWarning) {
  const TlsFault& fault = GetParam();
  fault.act(port_, [this] { ExpectServesANewClient(); });
  ASSERT_TRUE(bridge_.WaitForOutput(fault.record)) << bridge_.Output();
  ExpectServesANewClient();
  const std::string log = bridge_.Output();
  EXPECT_EQ(CountOccurrences(log, " WARN  "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("WARN  " + fault.record)) << log;
  EXPECT_EQ(bridge_.Stop().signal, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsFaultTest, testing::ValuesIn(kTlsFaults),
                         [](const testing::TestParamInfo<TlsFault>& info) {
                           return std::string(info.param.name);
                         });

// A connection gets a bounded time to send its request; a WebSocket session,
// once open, keeps its connection for as long as the peer wants, idle or not.
// One wait covers both kinds of silent peer and both kinds of idle session.
TEST_F(TlsProcessTest, SilentConnectionsAreClosedOnceIdleSessionsAreNot) {
  test_support::WsClient plainSession;
  ASSERT_TRUE(plainSession.Connect(port_, "/control.ws?session=idle"))
      << plainSession.UpgradeResponse();
  std::string error;
  auto tlsSession = TlsClient::Connect(port_, Verified(), &error);
  ASSERT_TRUE(tlsSession) << error;
  ASSERT_TRUE(tlsSession->Send(process_test::UpgradeRequest("/control.ws?session=idle")));
  ASSERT_TRUE(tlsSession->ReadUntil("\r\n\r\n"));

  TcpClient silentPlain = TcpClient::Connect(port_);
  auto silentTls = TlsClient::Connect(port_, Verified(), &error);
  ASSERT_TRUE(silentTls) << error;

  const auto bound = std::chrono::seconds(25);
  EXPECT_TRUE(silentPlain.ReadUntilClose(bound).closed);
  EXPECT_TRUE(silentTls->ReadUntilClose(bound).closed);
  ASSERT_EQ(CountRecords("handshake read failed: no complete request within 10 s", 2), 2u)
      << bridge_.Output();

  ASSERT_TRUE(plainSession.SendText(kGetVersion));
  EXPECT_EQ(plainSession.Read().payload, kVersionReply);
  ASSERT_TRUE(tlsSession->Send(process_test::ClientFrame(process_test::kText, kGetVersion)));
  EXPECT_TRUE(tlsSession->ReadUntil(R"("version":"1.0.1"})"));
  const std::string log = bridge_.Output();
  EXPECT_EQ(CountOccurrences(log, " WARN  "), 2u) << log;
  EXPECT_EQ(CountOccurrences(log, "disconnected"), 0u) << log;
}

// Pages may hold many wss:// sessions open at once, and the launch agent's
// descriptor limit is the program's only bound on them. A session costs one
// descriptor, its socket; the limit here leaves room for little more.
TEST(TlsCapacityTest, HoldsAThousandWssSessionsOnADescriptorEach) {
  // Sanitizers make each handshake many times slower: fewer, same bound.
  const int sessions = kSanitized ? 250 : 1000;
  // This side needs a descriptor per session too.
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < rlim_t(sessions) + 64 && own.rlim_max >= rlim_t(sessions) + 64) {
    own.rlim_cur = rlim_t(sessions) + 64;
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  const unsigned short port = test_support::FreePort();
  BridgeOptions options = Foreground(port);
  options.maxOpenFiles = sessions + 64;
  BridgeProcess bridge(options);
  ASSERT_TRUE(bridge.WaitForOutput("/control.ws on the same port")) << bridge.Output();

  std::vector<TlsClient> clients;
  for (int i = 0; i < sessions; ++i) {
    std::string error;
    auto client = TlsClient::Connect(port, {}, &error);
    ASSERT_TRUE(client) << "session " << i << ": " << error << "\n" << bridge.Output();
    ASSERT_TRUE(client->Send(process_test::UpgradeRequest("/control.ws?session=many")));
    ASSERT_TRUE(client->ReadUntil("\r\n\r\n")) << "session " << i;
    clients.push_back(std::move(*client));
  }
  for (TlsClient& client : clients) {
    ASSERT_TRUE(client.Send(process_test::ClientFrame(process_test::kText, kGetVersion)));
    ASSERT_TRUE(client.ReadUntil(R"("version":"1.0.1"})"));
  }
  EXPECT_EQ(CountOccurrences(bridge.Output(), " WARN  "), 0u) << bridge.Output();
}

// ------------------------------------------------------ the certificate's life

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(CertificateLifeTest, KeptAcrossStartsAndRenewedNearItsEndWithAWarning) {
  // One user's folders for every start.
  TempDir user;
  const std::string home = (user.path() / "home").string();
  const std::string data = (user.path() / "data").string();
  const BridgeOptions options{{}, {{"HOME", home}, {"XDG_DATA_HOME", data}}};
  const auto folder = *app::DataFolder(home.c_str(), data.c_str());

  std::string first;
  for (int run = 0; run < 2; ++run) {
    const unsigned short port = test_support::FreePort();
    BridgeProcess bridge(Foreground(port, options));
    ASSERT_TRUE(bridge.WaitForOutput("/control.ws on the same port")) << bridge.Output();
    const std::string log = bridge.Output();
    EXPECT_THAT(log, HasSubstr("certificate " + (folder / "cert.pem").string() + " (SHA-256 "));
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    const std::string fingerprint = LoggedFingerprint(log);
    EXPECT_EQ(fingerprint, certificate::Fingerprint(test_support::ReadFile(folder / "cert.pem")));
    if (run == 0) {
      first = fingerprint;
    } else {
      EXPECT_EQ(fingerprint, first) << "a usable certificate must be kept";
    }
  }
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(folder / "key.pem"), 0600u);
  EXPECT_EQ(ModeOf(folder / "cert.pem"), 0644u);

  // A certificate with three weeks left.
  const auto nearEnd =
      certificate::MakeCertificate(std::chrono::system_clock::now(), std::chrono::hours(21 * 24));
  test_support::WriteFile(folder / "cert.pem", nearEnd.certificate);
  test_support::WriteFile(folder / "key.pem", nearEnd.key);
  const unsigned short port = test_support::FreePort();
  BridgeProcess bridge(Foreground(port, options));
  ASSERT_TRUE(bridge.WaitForOutput("/control.ws on the same port")) << bridge.Output();
  const std::string log = bridge.Output();
  EXPECT_EQ(CountOccurrences(log, " WARN  "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("WARN  made a new certificate because the certificate expires "
                             "within 30 days; repeat the trust step"));
  EXPECT_NE(LoggedFingerprint(log), certificate::Fingerprint(nearEnd.certificate));
  std::string error;
  EXPECT_TRUE(TlsClient::Connect(port, {folder / "cert.pem", "localhost"}, &error)) << error;
}

// Polls until a TLS client that trusts only the certificate now in `folder`
// gets through; false once `bound` has passed.
bool ServesTheCertificateOnDisk(unsigned short port, const std::filesystem::path& folder,
                                std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  do {
    if (TlsClient::Connect(port, {folder / certificate::kCertificateFileName})) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// One user's folders, with a pair written into them as another program would.
struct UserFolders {
  explicit UserFolders(const certificate::CertificatePems* pems = nullptr) {
    if (pems != nullptr) {
      std::filesystem::create_directories(folder);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      test_support::WriteFile(folder / "key.pem", pems->key);
      test_support::WriteFile(folder / "cert.pem", pems->certificate);
    }
  }
  BridgeOptions Options(std::vector<std::string> args = {}) const {
    return {std::move(args), {{"HOME", home}, {"XDG_DATA_HOME", data}}};
  }

  TempDir user;
  const std::string home = (user.path() / "home").string();
  const std::string data = (user.path() / "data").string();
  const std::filesystem::path folder = *app::DataFolder(home.c_str(), data.c_str());
};

// An open wss:// session that must outlive any change of certificate.
std::optional<TlsClient> OpenTlsSession(unsigned short port) {
  auto client = TlsClient::Connect(port);
  if (!client || !client->Send(process_test::UpgradeRequest("/control.ws?session=long")) ||
      !client->ReadUntil("\r\n\r\n")) {
    return std::nullopt;
  }
  return client;
}

void ExpectSessionAnswers(TlsClient& session) {
  ASSERT_TRUE(session.Send(process_test::ClientFrame(process_test::kText, kGetVersion)));
  EXPECT_TRUE(session.ReadUntil(R"("version":"1.0.1"})"));
}

TEST(CertificateLifeTest, ARunningProgramRenewsItsCertificateBeforeItEnds) {
  // A few seconds short of the renewal margin: kept at start, due soon after.
  const auto nearEnd = certificate::MakeCertificate(
      std::chrono::system_clock::now(), certificate::kRenewalMargin + std::chrono::seconds(4));
  const UserFolders folders(&nearEnd);
  const unsigned short port = test_support::FreePort();
  BridgeProcess bridge(Foreground(port, folders.Options()));
  ASSERT_TRUE(bridge.WaitForOutput("/control.ws on the same port")) << bridge.Output();
  auto session = OpenTlsSession(port);
  ASSERT_TRUE(session);

  const std::string renewed =
      "WARN  made a new certificate because the certificate expires within 30 days; repeat the "
      "trust step";
  // New connections come as they would from pages; the renewal is due
  // within seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge.Output().find(renewed) == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    TlsClient::Connect(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_THAT(bridge.Output(), HasSubstr(renewed));
  EXPECT_NE(certificate::Fingerprint(test_support::ReadFile(folders.folder / "cert.pem")),
            certificate::Fingerprint(nearEnd.certificate));
  EXPECT_TRUE(ServesTheCertificateOnDisk(port, folders.folder, std::chrono::seconds(10)))
      << bridge.Output();
  ExpectSessionAnswers(*session);
}

TEST(CertificateLifeTest, TheTrustStepAndTheRunningProgramServeTheSameCertificate) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the trust step asks the keychain, which needs a user to confirm";
#endif
  const UserFolders folders;
  const unsigned short port = test_support::FreePort();
  BridgeProcess bridge(Foreground(port, folders.Options()));
  ASSERT_TRUE(bridge.WaitForOutput("/control.ws on the same port")) << bridge.Output();
  auto session = OpenTlsSession(port);
  ASSERT_TRUE(session);

  // Weeks later, as far as the certificate knows: the trust step replaces it.
  const auto nearEnd =
      certificate::MakeCertificate(std::chrono::system_clock::now(), std::chrono::hours(20 * 24));
  test_support::WriteFile(folders.folder / "key.pem", nearEnd.key);
  test_support::WriteFile(folders.folder / "cert.pem", nearEnd.certificate);
  BridgeProcess trust(folders.Options({"--trust-certificate"}));
  const auto ending = trust.WaitForExit();
  ASSERT_TRUE(ending && ending->exited && ending->code == 0) << trust.Output();
  const std::string trusted = test_support::ReadFile(folders.folder / "cert.pem");
  EXPECT_THAT(trust.Output(), HasSubstr("(SHA-256 " + certificate::Fingerprint(trusted)));
  EXPECT_NE(trusted, nearEnd.certificate);

  EXPECT_TRUE(ServesTheCertificateOnDisk(port, folders.folder, std::chrono::seconds(10)))
      << bridge.Output();
  EXPECT_EQ(test_support::ReadFile(folders.folder / "cert.pem"), trusted);
  ExpectSessionAnswers(*session);
}

TEST(CertificateLifeTest, WithoutAWritableFolderPlainWsIsServedAndTheReasonLogged) {
  TempDir data;
  // A file where the folders would go.
  const std::string file = (data.path() / "not-a-folder").string();
  test_support::WriteFile(file, "");
  const unsigned short port = test_support::FreePort();
  BridgeProcess bridge(Foreground(port, {{}, {{"HOME", file}, {"XDG_DATA_HOME", file}}}));
  ASSERT_TRUE(
      bridge.WaitForOutput("WARN  wss:// is not served, ws:// only: cannot make the folder " +
                           bridge.DataFolder().string()))
      << bridge.Output();

  test_support::WsClient client;
  ASSERT_TRUE(client.Connect(port, "/control.ws?session=plain")) << client.UpgradeResponse();
  ASSERT_TRUE(client.SendText(kGetVersion));
  EXPECT_EQ(client.Read().payload, kVersionReply);
  // A TLS hello then reaches the HTTP reader, which refuses it as today.
  EXPECT_FALSE(TlsClient::Connect(port));
  EXPECT_TRUE(bridge.WaitForOutput("handshake read failed: ")) << bridge.Output();
  EXPECT_EQ(CountOccurrences(bridge.Output(), " WARN  "), 2u) << bridge.Output();
}

TEST(TrustCertificateTest, MakesTheCertificateAndPrintsTheCommandsToTrustIt) {
#ifdef __APPLE__
  GTEST_SKIP() << "on macOS the option asks the keychain, which needs a user to confirm";
#endif
  BridgeProcess bridge({{"--trust-certificate"}});
  const auto ending = bridge.WaitForExit();
  ASSERT_TRUE(ending) << bridge.Output();
  EXPECT_TRUE(ending->exited);
  EXPECT_EQ(ending->code, 0);
  const auto certificate = bridge.DataFolder() / "cert.pem";
  const std::string output = bridge.Output();
  EXPECT_THAT(output, HasSubstr("(SHA-256 " +
                                certificate::Fingerprint(test_support::ReadFile(certificate))));
  const std::string quoted = "'" + certificate.string() + "'";
  EXPECT_THAT(output, HasSubstr("sudo cp " + quoted + " /usr/local/share/ca-certificates/"));
  EXPECT_THAT(output, HasSubstr("sudo update-ca-certificates"));
  EXPECT_THAT(output, HasSubstr("certutil -d sql:$HOME/.pki/nssdb -A -t \"P,,\" -n RigvaneBridge "
                                "-i " +
                                quoted));
  // It neither listens nor logs the key.
  EXPECT_THAT(output, testing::Not(HasSubstr("running")));
  EXPECT_THAT(output, testing::Not(HasSubstr("PRIVATE KEY")));
}

}  // namespace
