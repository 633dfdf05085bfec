#pragma once
// The RPC messages a host sends and reads, between the public header's types and the link's:
// JSON written by the link's own writer (to_wire), binary requests by its encode_binary_request,
// each message laid out for its frame (Session::kFrameHead bytes before, kFrameTail after) with
// its content copied in once. Failures are ns::Error with a text for the caller.
#include "link/rpc_message.hpp"
#include "native_service/host.hpp"

namespace native_service::detail {

Json to_public(const ns::Json& value);
ns::Json to_link(const Json& value);
// The message's content, moved: a BINARY reply's bytes stay in the buffer they were read into.
Content to_public(ns::RpcMessage& message);

ns::Bytes json_request(const ns::UuidBytes& id, const std::string& method, const Json& params);
ns::Bytes binary_request(const ns::UuidBytes& id, const std::string& method, const Json& params,
                         const Bytes& data);
ns::Bytes event_message(const ns::UuidBytes& id, const Content& event);

}  // namespace native_service::detail
