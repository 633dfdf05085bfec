/*
 * Answers the calls a client makes, as coroutines that yield a JSON object carrying a success
 * flag. run_method picks a branch by the method name. The chat call is answered locally with an
 * echo, or goes through chat_relay when a chat URL is set. A failed relay or unusable key input
 * comes back as success=false with an error text, while an unknown method name is thrown for the
 * caller to handle.
 */
#include "methods.hpp"

#include <chrono>
#include <stdexcept>

#include "core/encoding.hpp"
#include "net/http_client.hpp"
#include "test_pki.hpp"

namespace backend_server {

namespace {

using ns::awaitable;
using ns::Json;

awaitable<Json> chat_relay(const Options& opt, Json params) {
    Json body = Json::object();
    // Empty params still give a full request: model "testmode", no messages, 100 tokens,
    // temperature 0.7. Wrapping the defaults in Json makes value() return Json, so a field of an
    // unexpected type is forwarded as it came.
    body["model"] = params.value("model", Json("testmode"));
    body["messages"] = params.value("messages", Json::array());
    body["max_tokens"] = params.value("max_tokens", Json(100));
    body["temperature"] = params.value("temperature", Json(0.7));
    ns::net::HttpRequest req;
    req.method = "POST";
    req.url = opt.chat_url;
    req.headers = {{"Content-Type", "application/json"}};
    req.body = ns::to_wire(body);
    req.time_limit = std::chrono::seconds(120);
    const auto res = co_await ns::net::http_request(std::move(req));
    auto parsed = ns::parse_json(res.body);
    if (res.status != 200 || !parsed)
        co_return Json{{"success", false}, {"error", "chat endpoint answered " + std::to_string(res.status)}};
    const Json& r = *parsed;
    // Checking contains() before at() turns a missing step, such as an empty choices array, into
    // null, which the string test below then reports.
    const auto where = Json::json_pointer("/choices/0/message/content");
    const Json content = r.contains(where) ? r.at(where) : Json();
    if (!content.is_string()) co_return Json{{"success", false}, {"error", "chat endpoint gave no content"}};
    co_return Json{{"success", true}, {"content", content}, {"model", r.value("model", body["model"])}};
}

}  // namespace

awaitable<Json> run_method(const Options& opt, const std::string& method, Json params) {
    if (method == "process_openai_request") {
        if (!opt.chat_url.empty()) co_return co_await chat_relay(opt, std::move(params));
        // Overwritten on each match, so the last user text wins: user "a", assistant "b", user "c"
        // gives "echo: c" with messages_seen 3.
        std::string last;
        if (params.contains("messages") && params["messages"].is_array())
            for (const auto& m : params["messages"])
                if (m.is_object() && m.value("role", "") == "user" && m.contains("content") &&
                    m["content"].is_string())
                    last = m["content"].get<std::string>();
        const auto history =
            params.contains("messages") && params["messages"].is_array() ? params["messages"].size() : 0;
        co_return Json{{"success", true},
                       {"content", "echo: " + last},
                       {"model", params.value("model", Json("testmode"))},
                       {"messages_seen", history}};
    }
    if (method == "key_derive_sha512") {
        const Json input = params.value("input_key", Json());
        const Json length = params.value("key_length", Json(32));
        if (!input.is_string() || input.get_ref<const std::string&>().empty())
            co_return Json{{"success", false}, {"error", "input_key must be a non-empty text"}};
        // HKDF yields at most 255 hash blocks, and a SHA-512 block has 64 bytes, hence 16320. The
        // integer test comes first so that get() sees a number.
        if (!length.is_number_integer() || length.get<long long>() < 1 || length.get<long long>() > 255 * 64)
            co_return Json{{"success", false},
                           {"error", "key_length must be a whole number from 1 to 16320"}};
        const std::string key = hkdf_sha512(input.get<std::string>(), opt.secret, length.get<std::size_t>());
        // The derived bytes are arbitrary and JSON text must be UTF-8, so they travel as base64:
        // 32 bytes become 44 characters.
        co_return Json{{"success", true}, {"derived_key", ns::base64_encode(ns::to_bytes(key))}};
    }
    throw std::runtime_error("Unknown method: " + method);
}

}  // namespace backend_server
