#pragma once
// Shared access to the conformance files kept beside the project.
#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::text::test {

// The parsed JSON file under the shared test data folder, or nullopt when absent.
std::optional<boost::json::value> load_testdata(const std::string& relative);

}  // namespace qv::text::test
