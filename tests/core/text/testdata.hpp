#pragma once
// Shared access to the conformance files kept in tests/data.
#include <boost/json.hpp>

#include <string>

namespace qv::text::test {

// The parsed JSON file under tests/data. A missing file throws, so the test fails
// instead of passing without having checked anything.
boost::json::value load_testdata(const std::string& relative);

}  // namespace qv::text::test
