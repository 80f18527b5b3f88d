// Loading of the URL Standard's public JSON test data for the tests.

#ifndef ZELK_URL_URL_TEST_DATA_H_
#define ZELK_URL_URL_TEST_DATA_H_

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace zelk::url {

// The JSON files hold lone UTF-16 surrogates, which JavaScript turns into
// U+FFFD when a string becomes a URL's input; Boost.JSON rejects them, so
// they are replaced before parsing.
std::string ReplaceLoneSurrogates(std::string_view s);

// Parses <testdata>/url/<name>.
boost::json::value Load(const std::string& name);

}  // namespace zelk::url

#endif  // ZELK_URL_URL_TEST_DATA_H_
