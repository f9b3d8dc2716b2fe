/*
 * Table-driven checks of ParseFsSpec and CheckOptions, plus direct ones of Printable. Both tables
 * match a refusal by a fragment of its reason, so the wording around the fragment is free to
 * change. They mark acceptance differently: a filled name in `want` for the specs, an empty `why`
 * for the options.
 */
#include "tools/vantrel_standin/standin_options.h"

#include <gtest/gtest.h>

namespace zelbo::tolm::tools::vantrel_standin {
namespace {

// The rows sit on both edges of each range: 65535 and 255 pass, while 0, 65536 and 256 are
// refused. "+1" and "1x" are refused too, so neither may be read as 1. "a:b:1:1" must fail on its
// name and not on its id, which fits a name of "a:b" followed by id 1 and pool 1.
TEST(VantrelStandinOptions, FsSpecs) {
  struct Case {
    const char* text;
    FsSpec want;  // empty name: refused
    const char* why;
  };
  const Case cases[] = {
      {"standin_meta:1:1", {"standin_meta", 1, 1}, ""},
      {"fs1:65535:255", {"fs1", 65535, 255}, ""},
      {"a.b-c:2:3", {"a.b-c", 2, 3}, ""},
      {"fs1:0:1", {}, "id"},
      {"fs1:65536:1", {}, "id"},
      {"fs1:1:0", {}, "pool"},
      {"fs1:1:256", {}, "pool"},
      {"fs1:+1:1", {}, "id"},
      {"fs1:1:1x", {}, "pool"},
      {"fs1:1", {}, "NAME:ID:POOL"},
      {"fs1", {}, "NAME:ID:POOL"},
      {":1:1", {}, "plain path element"},
      {"a/b:1:1", {}, "plain path element"},
      {"..:1:1", {}, "plain path element"},
      {".:1:1", {}, "plain path element"},
      {"a b:1:1", {}, "plain path element"},
      {"a:b:1:1", {}, "plain path element"},
      {"caf\xc3\xa9:1:1", {}, "plain path element"},
  };
  for (const Case& c : cases) {
    FsSpec got;
    const std::string why = ParseFsSpec(c.text, &got);
    if (c.want.name.empty()) {
      EXPECT_NE(std::string::npos, why.find(c.why)) << c.text << ": " << why;
    } else {
      EXPECT_EQ("", why) << c.text;
      EXPECT_EQ(c.want, got) << c.text;
    }
  }
}

TEST(VantrelStandinOptions, Checks) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(StandinFsOptions&);
    const char* why;  // "" for accepted
  };
  const Case cases[] = {
      {"defaults", [](StandinFsOptions&) {}, ""},
      {"free loopback port", [](StandinFsOptions& o) { o.listen = "127.0.0.1:0"; }, ""},
      {"other loopback address", [](StandinFsOptions& o) { o.listen = "127.1.2.3:9399"; }, ""},
      {"wildcard", [](StandinFsOptions& o) { o.listen = "0.0.0.0:9399"; }, "name the interface"},
      {"wildcard with allow_remote",
       [](StandinFsOptions& o) {
         o.listen = "0.0.0.0:9399";
         o.allow_remote = true;
       },
       "name the interface"},
      {"remote without allow_remote", [](StandinFsOptions& o) { o.listen = "192.0.2.7:9399"; }, "--allow_remote"},
      {"remote with allow_remote",
       [](StandinFsOptions& o) {
         o.listen = "192.0.2.7:9399";
         o.allow_remote = true;
       },
       ""},
      {"host name", [](StandinFsOptions& o) { o.listen = "localhost:9399"; }, "not ip:port"},
      {"no port", [](StandinFsOptions& o) { o.listen = "127.0.0.1"; }, "not ip:port"},
      {"port too large", [](StandinFsOptions& o) { o.listen = "127.0.0.1:65536"; }, "not ip:port"},
      {"some TLS files", [](StandinFsOptions& o) { o.tls_cert = "c.pem"; }, "all of"},
      {"all TLS files",
       [](StandinFsOptions& o) {
         o.tls_cert = "c.pem";
         o.tls_key = "k.pem";
         o.tls_ca = "ca.pem";
       },
       ""},
      {"no file system", [](StandinFsOptions& o) { o.file_systems.clear(); }, "no file system"},
      {"a name twice",
       [](StandinFsOptions& o) {
         o.file_systems = {{"a", 1, 1}, {"a", 2, 1}};
       },
       "name a given twice"},
      {"an id twice",
       [](StandinFsOptions& o) {
         o.file_systems = {{"a", 1, 1}, {"b", 1, 2}};
       },
       "id 1 given twice"},
      {"a bad name",
       [](StandinFsOptions& o) {
         o.file_systems = {{"a/b", 1, 1}};
       },
       "plain path element"},
      {"an id out of range",
       [](StandinFsOptions& o) {
         // 70000 fits the uint32_t field and did not pass through ParseFsSpec, so CheckOptions
         // itself has to test the range.
         o.file_systems = {{"a", 70000, 1}};
       },
       "1-65535"},
      {"lease 0", [](StandinFsOptions& o) { o.lease_s = 0; }, "lease_s"},
      {"lease of more than a day", [](StandinFsOptions& o) { o.lease_s = kMaxLeaseSeconds + 1; }, "lease_s"},
      {"fold at 0 bytes", [](StandinFsOptions& o) { o.journal_fold_bytes = 0; }, "journal_fold_bytes"},
  };
  for (const Case& c : cases) {
    // Fresh defaults for each row, so one edit cannot influence the next.
    StandinFsOptions o;
    c.edit(o);
    const std::string why = CheckOptions(o);
    // Acceptance needs its own branch: find("") succeeds in any string, so an unexpected reason
    // would pass the fragment test.
    if (std::string(c.why).empty()) {
      EXPECT_EQ("", why) << c.what;
    } else {
      EXPECT_NE(std::string::npos, why.find(c.why)) << c.what << ": " << why;
    }
  }
}

TEST(VantrelStandinOptions, PeerTextStaysOnOneLine) {
  EXPECT_EQ("host-1_22", Printable("host-1_22"));
  EXPECT_EQ("a\\x0avantrel_standin: expire client=1", Printable("a\nvantrel_standin: expire client=1"));
  // The two bytes of the accented letter are escaped one by one. The backslash is escaped as well,
  // so a literal \x0a in the text stays distinct from an escaped newline.
  EXPECT_EQ("caf\\xc3\\xa9 \\x5c", Printable("caf\xc3\xa9 \\"));
  EXPECT_EQ(std::string(8, 'x'), Printable(std::string(20, 'x'), 8));
}

}  // namespace
}  // namespace zelbo::tolm::tools::vantrel_standin
