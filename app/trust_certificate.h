#pragma once

namespace app {

// What "--trust-certificate" does: makes the certificate when there is no
// usable one, then has this user trust it for TLS. On macOS that is the
// login keychain, through the system's own tool (which asks the user to
// confirm); elsewhere the commands for the system store and the browsers'
// NSS databases are printed for the user to run. Returns the exit status.
int TrustCertificate(const char* home, const char* xdgDataHome);

}  // namespace app
