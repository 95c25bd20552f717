#include "core/redact.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_name.hpp"

namespace qv {
namespace {

struct RedactCase {
  const char* name;
  const char* url;
  const char* shown;
};

class Redact : public ::testing::TestWithParam<RedactCase> {};

TEST_P(Redact, PasswordBecomesStarsAndTheRestStays) { EXPECT_EQ(redact_password(GetParam().url), GetParam().shown); }

const RedactCase kCases[] = {
    {"ws_user_and_password", "ws://user:password@host/", "ws://user:***@host/"},
    {"http_with_port_path_query", "http://u:p@127.0.0.1:8080/a?b=c", "http://u:***@127.0.0.1:8080/a?b=c"},
    {"user_only", "wss://user@host/", "wss://user@host/"},
    {"empty_password", "http://user:@host/", "http://user:@host/"},
    {"empty_user", "http://:secret@host/", "http://:***@host/"},
    {"raw_at_in_password", "ws://u:p@ss@host:1/", "ws://u:***@host:1/"},
    {"colon_in_password", "ws://u:a:b@host/", "ws://u:***@host/"},
    {"ipv6_host", "ws://u:p@[::1]:9/x", "ws://u:***@[::1]:9/x"},
    {"no_userinfo_port", "ws://host:80/", "ws://host:80/"},
    {"at_in_path_only", "http://host/a:b@c", "http://host/a:b@c"},
    {"at_in_query_only", "http://host?x=a:b@c", "http://host?x=a:b@c"},
    {"at_in_fragment_only", "http://host#a:b@c", "http://host#a:b@c"},
    {"no_scheme", "user:pw@host", "user:pw@host"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Urls, Redact, ::testing::ValuesIn(kCases),
                         qv::test::named([](const auto& row) { return std::string(row.name); }));

}  // namespace
}  // namespace qv
