#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tl::installer::testing {

// The JSON library's own exceptions are named by kind, since their texts are the library's.
inline const std::string kNoFailure = "";
inline const std::string kTypeError = "<json type_error>";
inline const std::string kOutOfRange = "<json out_of_range>";
inline const std::string kParseError = "<json parse_error>";

// What `call` failed with: a runtime error's exact message, the kind of a JSON library
// exception, or kNoFailure when it returned.
template <typename Call>
std::string failureOf(Call&& call) {
    try {
        call();
        return kNoFailure;
    } catch (const nlohmann::json::type_error&) {
        return kTypeError;
    } catch (const nlohmann::json::out_of_range&) {
        return kOutOfRange;
    } catch (const nlohmann::json::parse_error&) {
        return kParseError;
    } catch (const std::runtime_error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("<unexpected exception> ") + error.what();
    }
}

}  // namespace tl::installer::testing
