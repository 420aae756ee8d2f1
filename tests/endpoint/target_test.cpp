/*
 * Pins how a request target is split into a path and a session value, using a table of raw targets
 * with the two strings expected from each. One test runs the parser over the table and compares
 * both parts. Nothing is decoded or normalised, so the expected strings are exact pieces of the
 * input.
 */
#include "endpoint/target.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct TargetCase {
  std::string target;
  std::string path;
  std::string session;
};

// When the key repeats, the last piece with an "=" wins: "session=s1&session=s2" gives s2, a later
// bare "session" leaves s1 in place, and a later "session=" replaces it with an empty value. The
// value starts after the first "=", so "session==x" gives "=x". The row with NUL bytes passes
// explicit lengths (4 + 9 + 3 = 16), since a plain literal would end at the first NUL.
const std::vector<TargetCase> kCases = {
    {"/control.ws?session=abc", "/control.ws", "abc"},
    {"/control.ws", "/control.ws", ""},
    {"/control.ws?", "/control.ws", ""},
    {"/control.ws?session=a%20b+c", "/control.ws", "a%20b+c"},
    {"/control.ws?x=1&session=s1&y=2", "/control.ws", "s1"},
    {"/control.ws?session=s1&session=s2", "/control.ws", "s2"},
    {"/control.ws?session=s1&session", "/control.ws", "s1"},
    {"/control.ws?session=s1&session=", "/control.ws", ""},
    {"/control.ws?Session=s1", "/control.ws", ""},
    {"/control.ws?&&session=s1&", "/control.ws", "s1"},
    {"/control.ws?session==x", "/control.ws", "=x"},
    {"/control.ws?a=1?session=s1", "/control.ws", ""},
    {"?session=s1", "", "s1"},
    {"/control.ws/?session=s1", "/control.ws/", "s1"},
    {"", "", ""},
    // Keys must be exactly "session": no decoding, no prefixes or suffixes.
    {"/control.ws?sess%69on=s1", "/control.ws", ""},
    {"/control.ws?xsession=s1&sessionx=s2", "/control.ws", ""},
    {"/control.ws?session", "/control.ws", ""},
    {"/control.ws?=session", "/control.ws", ""},
    {"/control.ws?session =s1", "/control.ws", ""},
    // The value runs to the next "&" only, and an "=" in a later piece
    // belongs to that piece.
    {"/control.ws?session=a=b&c", "/control.ws", "a=b"},
    {"/control.ws?session=s1&x=session=s2", "/control.ws", "s1"},
    {"/control.ws?x&session=s1", "/control.ws", "s1"},
    {"/control.ws?session&x=1", "/control.ws", ""},
    {"/control.ws?session=s1&&", "/control.ws", "s1"},
    {"/control.ws?session=", "/control.ws", ""},
    {"/control.ws?session=?x", "/control.ws", "?x"},
    {"/control.ws?session=#x", "/control.ws", "#x"},
    // The path is cut at the first "?" and kept exactly as written.
    {"/control.ws??session=s1", "/control.ws", ""},
    {"/x#y?session=s1", "/x#y", "s1"},
    {"/a/../control.ws?session=s1", "/a/../control.ws", "s1"},
    {"http://127.0.0.1:5999/control.ws?session=s1", "http://127.0.0.1:5999/control.ws", "s1"},
    {"/control%2Ews?session=s1", "/control%2Ews", "s1"},
    {"*", "*", ""},
    {std::string("/c\0w?session=a\0b", 16), std::string("/c\0w", 4), std::string("a\0b", 3)},
};

// An absent session and an empty one both come back as "", so the table cannot tell them apart.
TEST(TargetTest, SplitsPathAndLastUsableSession) {
  for (const TargetCase& c : kCases) {
    const ws_common::ParsedTarget parsed = ws_common::ParseTarget(c.target);
    // Both checks are non-fatal, so one bad row reports path and session together and later rows
    // still run.
    EXPECT_EQ(parsed.path, c.path) << "target: " << c.target;
    EXPECT_EQ(parsed.session, c.session) << "target: " << c.target;
  }
}

}  // namespace
