/*
 * Carries out the trust step: it prepares the certificate, logs what became of it, then has it
 * trusted in the way the platform offers. On macOS it runs the system tool and waits for the
 * outcome, which decides the exit status. Elsewhere it only prints commands, so status 0 there
 * means that they were printed, not that the certificate is trusted.
 */
#include "app/trust_certificate.h"

#include <cstdio>
#include <string>

#include "app/certificate_setup.h"
#include "log/logging.h"

#ifdef __APPLE__
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

// Declared by hand for posix_spawn below, which passes this process's environment on to the child.
extern char** environ;
#endif

namespace app {
namespace {

#ifdef __APPLE__

// Runs the system's certificate tool directly, without a shell, so no path
// is ever read as shell syntax. True when it succeeded.
bool AddToLoginKeychain(const std::string& certificateFile, const char* home) {
  // `home` is not null here: on macOS PrepareCertificate succeeds only when HOME is an absolute
  // path.
  const std::string keychain =
      (std::filesystem::path(home) / "Library" / "Keychains" / "login.keychain-db").string();
  std::vector<std::string> args = {
      "/usr/bin/security", "add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", keychain,
      certificateFile};
  // argv points into the strings of `args`, so `args` must not grow, change or go away until the
  // child has been spawned.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn returns the error number itself, so the message is made from `error` and not from
  // errno.
  const int error = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    logging::Log("ERROR", "cannot run /usr/bin/security: " + std::string(std::strerror(error)));
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    // A signal can interrupt the wait while the child is still running; only then is it repeated.
    if (errno != EINTR) {
      return false;
    }
  }
  // A child ended by a signal has no exit status, so WIFEXITED must be checked before WEXITSTATUS
  // means anything.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    logging::Log("ERROR",
                 "the certificate was not added to the login keychain "
                 "(declined, or /usr/bin/security failed)");
    return false;
  }
  return true;
}

#else

// The path inside single quotes, as a POSIX shell reads it back.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

void PrintTrustCommands(const std::string& certificateFile) {
  const std::string file = ShellQuoted(certificateFile);
  // The text holds three %s, each filled with the same quoted path; the arguments must be kept in
  // step with it. $HOME is printed as it stands, for the user's shell to expand.
  std::printf(
      "Chromium and Firefox reach ws://127.0.0.1 without this step; WebKit browsers on https\n"
      "pages need wss:// and so a trusted certificate. To trust this one for TLS:\n"
      "\n"
      "  The system store (WebKitGTK browsers, curl and other OpenSSL/GnuTLS programs):\n"
      "    sudo cp %s /usr/local/share/ca-certificates/rigvane-bridge.crt\n"
      "    sudo update-ca-certificates\n"
      "\n"
      "  Chromium (this user's NSS database; certutil is in Debian's libnss3-tools):\n"
      "    certutil -d sql:$HOME/.pki/nssdb -A -t \"P,,\" -n RigvaneBridge -i %s\n"
      "\n"
      "  Firefox (once for each profile folder):\n"
      "    certutil -d sql:$HOME/.mozilla/firefox/<profile> -A -t \"P,,\" -n RigvaneBridge -i %s\n"
      "\n"
      "The certificate names only 127.0.0.1 and localhost and cannot sign other\n"
      "certificates, so trusting it opens nothing for other sites. Repeat this step\n"
      "after the program reports that it made a new certificate.\n",
      file.c_str(), file.c_str(), file.c_str());
  std::fflush(stdout);
}

#endif

}  // namespace

int TrustCertificate(const char* home, const char* xdgDataHome) {
  Records records;
  const auto status = PrepareCertificate(home, xdgDataHome, records);
  // Logged before the check, so that the user sees the reason when there is no certificate.
  LogAll(records);
  if (!status) {
    return 1;
  }
  logging::Log("INFO", "certificate " + status->certificateFile.string() + " (SHA-256 " +
                           status->fingerprint + ")");
#ifdef __APPLE__
  logging::Log("INFO",
               "adding it to the login keychain, trusted for TLS only; macOS asks to confirm");
  if (!AddToLoginKeychain(status->certificateFile.string(), home)) {
    return 1;
  }
  logging::Log("INFO", "trusted: Safari can now reach wss://127.0.0.1");
  return 0;
#else
  PrintTrustCommands(status->certificateFile.string());
  return 0;
#endif
}

}  // namespace app
