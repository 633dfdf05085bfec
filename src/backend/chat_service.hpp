#pragma once
// Per-user chat histories in memory, and chat requests turned into "process_openai_request" calls
// to the back-end. Event-loop thread only; the histories need no lock because no wait lies between
// reading a history and building the request, nor between the reply and the append.
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/backend_log.hpp"
#include "core/json.hpp"
#include "link/rpc_handler.hpp"

namespace ns {

class ChatService {
public:
    struct Entry {
        std::string role;
        Json content;  // the host's text, or the back-end's reply as it came
        double timestamp;
    };

    explicit ChatService(BackendCall call) : call_(std::move(call)) {}

    // The chat request; fails only on a member it cannot use (the handler turns failures into results).
    struct Request {
        std::string user_id = "default_user";
        std::string system;
        std::string content;
        Json model = "testmode";
        Json max_tokens = 100;
        std::string chatStart;
        std::string chatEnd;
        double historyCount = 0;
        Json temperature = 0.7;
    };
    // Reads the members of a chat request object with their defaults; throws Error for a member of a
    // kind the request cannot use.
    static Request read_request(const Json& data);

    // The back-end's result unchanged; on any failure (a member it cannot use, the call's failure)
    // the chat fallback result, logged. `data` must be an object.
    awaitable<Json> generate_response(Json data);

    void update_history(const std::string& user_id, std::string role, Json content, double max_count);
    Json get_history(const std::string& user_id) const;
    Json get_all_history() const;
    void clear_history(const std::string& user_id);
    void cleanup_inactive_users(double inactive_period);

    std::size_t user_count() const { return order_.size(); }

private:
    using Users = std::list<std::pair<std::string, std::vector<Entry>>>;
    Users order_;  // users in the order they were first added
    std::unordered_map<std::string, Users::iterator> history_dict;
    BackendCall call_;
};

// The service's chat limits (tests shorten the periods).
inline constexpr std::size_t kChatPermits = 7;
inline constexpr std::chrono::seconds kChatPermitWait{5};
inline constexpr std::chrono::seconds kChatRequestLimit{60};

// "chat": at most `max_concurrent` requests at once, a further one waiting at most `timeout` for
// a permit, each request limited to `limit`. The handler keeps the service and one semaphore.
using ChatHandler = std::function<awaitable<Json>(Json data)>;
ChatHandler make_chat_rpc_handler(ChatService& chat_service, std::size_t max_concurrent = kChatPermits,
                                  std::chrono::steady_clock::duration timeout = kChatPermitWait,
                                  std::chrono::steady_clock::duration limit = kChatRequestLimit);

// The five chat rows of the method table, in its order.
void register_chat_methods(MethodTable& table, ChatService& chat, ChatHandler handler);

}  // namespace ns
