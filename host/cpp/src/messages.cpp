#include "messages.hpp"

#include <cstring>

#include "core/errors.hpp"
#include "session.hpp"

namespace native_service::detail {

namespace {

constexpr std::size_t kFront = Session::kFrameHead + ns::HEADER_SIZE;

void put_header(ns::Bytes& laid_out, std::uint8_t type, ContentType content_type, const ns::UuidBytes& id) {
    std::uint8_t* at = laid_out.data() + Session::kFrameHead;
    at[0] = type;
    at[1] = static_cast<std::uint8_t>(content_type);
    std::memcpy(at + 2, id.data(), id.size());
}

ns::Bytes laid_out(std::uint8_t type, ContentType content_type, const ns::UuidBytes& id, const void* content,
                   std::size_t size) {
    ns::Bytes out(kFront + size + Session::kFrameTail);
    if (size > 0) std::memcpy(out.data() + kFront, content, size);
    put_header(out, type, content_type, id);
    return out;
}

// As the service writes JSON: one line, ", " and ": ", raw UTF-8; text that is not UTF-8 refused.
std::string wire_text(const Json& value, const char* what) {
    try {
        return ns::to_wire(to_link(value));
    } catch (const std::exception& e) {
        throw ns::Error(std::string(what) + " cannot be sent: " + e.what());
    }
}

// A JSON value from one of the two JSON types (the public one, the link's with its own allocator)
// to the other, member order kept.
template <class To, class From>
To convert(const From& v) {
    using T = typename From::value_t;
    switch (v.type()) {
        case T::object: {
            // The keys are unique already: appended without ordered_map's linear search for each.
            To o = To::object();
            auto& members =
                static_cast<typename To::object_t::Container&>(o.template get_ref<typename To::object_t&>());
            members.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it)
                members.emplace_back(it.key(), convert<To>(it.value()));
            return o;
        }
        case T::array: {
            To a = To::array();
            a.template get_ref<typename To::array_t&>().reserve(v.size());
            for (const auto& element : v) a.push_back(convert<To>(element));
            return a;
        }
        case T::string:
            return v.template get_ref<const std::string&>();
        case T::boolean:
            return v.template get<bool>();
        case T::number_integer:
            return v.template get<std::int64_t>();
        case T::number_unsigned:
            return v.template get<std::uint64_t>();
        case T::number_float:
            return v.template get<double>();
        default:
            return nullptr;
    }
}

}  // namespace

Json to_public(const ns::Json& v) { return convert<Json>(v); }

ns::Json to_link(const Json& v) { return convert<ns::Json>(v); }

Content to_public(ns::RpcMessage& m) {
    Content c;
    c.type = static_cast<ContentType>(m.content_type);
    if (auto* j = std::get_if<ns::Json>(&m.content)) {
        c.json = to_public(*j);
    } else if (auto* s = std::get_if<std::string>(&m.content)) {
        c.json = std::move(*s);
    } else {
        c.bytes = std::move(std::get<ns::Bytes>(m.content));
    }
    return c;
}

ns::Bytes json_request(const ns::UuidBytes& id, const std::string& method, const Json& params) {
    Json content = Json::object();
    content["method"] = method;
    content["params"] = params;
    const std::string text = wire_text(content, "the request");
    return laid_out(ns::RpcTypes::REQUEST, ContentType::json, id, text.data(), text.size());
}

ns::Bytes binary_request(const ns::UuidBytes& id, const std::string& method, const Json& params,
                         const Bytes& data) {
    if (!params.is_array()) throw ns::Error("the params of a binary request are an array");
    const std::string args = wire_text(params, "the params");
    ns::Bytes out =
        ns::encode_binary_request(method, args, data.data(), data.size(), kFront, Session::kFrameTail);
    put_header(out, ns::RpcTypes::REQUEST, ContentType::binary, id);
    return out;
}

ns::Bytes event_message(const ns::UuidBytes& id, const Content& event) {
    if (event.type == ContentType::binary || (event.type == ContentType::text && !event.json.is_string()))
        return laid_out(ns::RpcTypes::EVENT, event.type, id, event.bytes.data(), event.bytes.size());
    if (event.type == ContentType::text) {
        const auto& text = event.json.get_ref<const std::string&>();
        return laid_out(ns::RpcTypes::EVENT, event.type, id, text.data(), text.size());
    }
    if (event.type == ContentType::json) {
        const std::string text = wire_text(event.json, "the event");
        return laid_out(ns::RpcTypes::EVENT, event.type, id, text.data(), text.size());
    }
    throw ns::Error("unknown content type " + std::to_string(static_cast<int>(event.type)));
}

}  // namespace native_service::detail
