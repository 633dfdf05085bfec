/*
 * Answers chat requests through the back-end and keeps each user's recent conversation in memory.
 * A request waits for a permit, is read into a Request, gains stored history and goes out as one
 * back-end call; only a successful reply adds the question and answer to the history. The history
 * sits in two linked structures: order_ holds users and their entries in order of first use, and
 * history_dict finds a user's place in it, so both must change together. Failures come back as
 * JSON results with "success" false.
 */
#include "backend/chat_service.hpp"

#include <cmath>
#include <memory>

#include "core/async_semaphore.hpp"
#include "core/errors.hpp"
#include "core/task.hpp"

namespace ns {

namespace {

// The fallback serves only a missing member; one that is present but null, or of another kind,
// throws.
std::string text_member(const Json& data, const char* name, std::string fallback) {
    auto it = data.find(name);
    if (it == data.end()) return fallback;
    if (!it->is_string())
        throw Error(std::string("can only concatenate str (not \"") + json_kind(*it) + "\") to str");
    return it->get<std::string>();
}

// Passes whatever kind is present, null included, without checking it.
Json json_member(const Json& data, const char* name, Json fallback) {
    auto it = data.find(name);
    return it == data.end() ? fallback : *it;
}

// How many entries a count of exchanges stands for; a fractional count rounds up to whole entries.
std::size_t entries_for(double count) {
    // Written as a negation so that NaN also gives 0.
    if (!(count > 0)) return 0;
    // Each exchange is two entries, a question and an answer: 3 gives 6, and 1.2 gives 2.4,
    // rounded up to 3. The cap below keeps the conversion to an integer in range.
    const double n = std::ceil(2 * count);
    return n >= 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(n);
}

// Unlike failure(), this also carries a reply text in "content".
Json fallback_result(const std::string& e) {
    Json r = Json::object();
    r["success"] = false;
    r["content"] = "抱歉，我现在无法回复，请稍后再试。";
    r["error"] = e;
    return r;
}

Json failure(const std::string& e) {
    Json r = Json::object();
    r["success"] = false;
    r["error"] = e;
    return r;
}

}  // namespace

ChatService::Request ChatService::read_request(const Json& data) {
    Request r;
    r.user_id = text_member(data, "user_id", "default_user");
    r.content = text_member(data, "content", "");
    r.system = text_member(data, "system", "");
    r.model = json_member(data, "model", "testmode");
    r.max_tokens = json_member(data, "max_tokens", 100);
    r.chatStart = text_member(data, "chatStart", "");
    r.chatEnd = text_member(data, "chatEnd", "");
    r.temperature = json_member(data, "temperature", 0.7);
    if (auto it = data.find("historyCount"); it != data.end()) {
        if (it->is_boolean()) {
            r.historyCount = it->get<bool>() ? 1 : 0;
        } else if (it->is_number()) {
            r.historyCount = it->get<double>();
        } else {
            throw Error("'>' not supported between instances of '" + json_kind(*it) + "' and 'int'");
        }
    }
    return r;
}

// Failures while reading the request or calling the back-end end in the catch block and become the
// fallback result. The message order is system, history, then the new question.
awaitable<Json> ChatService::generate_response(Json data) {
    std::string error;
    try {
        Request r = read_request(data);
        Json messages = Json::array();
        messages.push_back(Json{{"role", "system"}, {"content", r.system}});
        if (const std::size_t take = entries_for(r.historyCount); take > 0) {
            if (auto it = history_dict.find(r.user_id); it != history_dict.end()) {
                const auto& list = it->second->second;
                // Takes the newest entries: with 10 stored and a count of 3, take is 6 and copying
                // starts at index 4. With fewer stored than asked for, it starts at 0.
                const std::size_t from = list.size() > take ? list.size() - take : 0;
                for (std::size_t i = from; i < list.size(); ++i) {
                    const Entry& e = list[i];
                    if (e.role == "user" || e.role == "assistant")
                        messages.push_back(Json{{"role", e.role}, {"content", e.content}});
                }
            }
        }
        messages.push_back(Json{{"role", "user"}, {"content", r.chatStart + r.content + r.chatEnd}});
        Json params = Json::object();
        params["model"] = r.model;
        params["messages"] = std::move(messages);
        params["max_tokens"] = r.max_tokens;
        params["temperature"] = r.temperature;
        Json result = co_await call_("process_openai_request", std::move(params));
        if (result.is_object()) {
            auto ok = result.find("success");
            auto content = result.find("content");
            // Success must be a real boolean true with "content" beside it; any other reply is
            // returned as it came and leaves the history alone.
            if (ok != result.end() && ok->is_boolean() && ok->get<bool>() && content != result.end()) {
                // Stores the bare content without chatStart and chatEnd, so later requests do not
                // repeat that wrapping. The question goes in before the answer, as history is
                // replayed in stored order.
                update_history(r.user_id, "user", r.content, r.historyCount);
                update_history(r.user_id, "assistant", *content, r.historyCount);
            }
        }
        co_return result;
    } catch (...) {
        error = current_failure_text();
    }
    backend_log().error("Failed to call generate_response via WebSocket: " + error);
    co_return fallback_result(error);
}

void ChatService::update_history(const std::string& user_id, std::string role, Json content,
                                 double max_count) {
    auto it = history_dict.find(user_id);
    if (it == history_dict.end()) {
        // The map keeps an iterator to the new element, which ties the two structures together. A
        // user who was cleared and returns goes to the end.
        order_.emplace_back(user_id, std::vector<Entry>{});
        it = history_dict.emplace(user_id, std::prev(order_.end())).first;
    }
    auto& list = it->second->second;
    list.push_back(Entry{std::move(role), std::move(content), wall_time()});
    // Trimming drops the oldest entries after each addition. With a count of 1, adding a question
    // to one stored pair leaves the old answer and the new question; adding its answer then leaves
    // just the new pair. A keep of 0 skips trimming.
    if (const std::size_t keep = entries_for(max_count); keep > 0 && list.size() > keep)
        list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(keep));
}

namespace {
Json entry_json(const ChatService::Entry& e) {
    Json j = Json::object();
    j["role"] = e.role;
    j["content"] = e.content;
    j["timestamp"] = e.timestamp;
    return j;
}
}  // namespace

// An unknown user gives an empty array and no record is created.
Json ChatService::get_history(const std::string& user_id) const {
    Json out = Json::array();
    if (auto it = history_dict.find(user_id); it != history_dict.end())
        for (const auto& e : it->second->second) out.push_back(entry_json(e));
    return out;
}

// Flattens the history to one item per entry, so "messages" holds a single entry object, not a
// list.
Json ChatService::get_all_history() const {
    Json out = Json::array();
    for (const auto& [user, list] : order_) {
        for (const auto& e : list) {
            Json item = Json::object();
            item["user_id"] = user;
            item["messages"] = entry_json(e);
            out.push_back(std::move(item));
        }
    }
    return out;
}

void ChatService::clear_history(const std::string& user_id) {
    if (auto it = history_dict.find(user_id); it != history_dict.end()) {
        // The list element goes first, while the map entry that holds its iterator still exists.
        order_.erase(it->second);
        history_dict.erase(it);
    }
}

void ChatService::cleanup_inactive_users(double inactive_period) {
    const double now = wall_time();
    for (auto it = order_.begin(); it != order_.end();) {
        const auto& list = it->second;
        // Only the newest entry's age counts, and it must exceed the period; an age equal to it
        // keeps the user.
        if (!list.empty() && now - list.back().timestamp > inactive_period) {
            // The key lives inside the list element, so the map entry must be erased before that
            // element is.
            history_dict.erase(it->first);
            it = order_.erase(it);
        } else {
            ++it;
        }
    }
}

namespace {

struct ChatLimits {
    ChatLimits(ChatService* c, std::size_t n, std::chrono::steady_clock::duration t,
               std::chrono::steady_clock::duration l)
        : chat(c), permits(n), timeout(t), limit(l) {}
    ChatService* chat;
    AsyncSemaphore permits;
    std::chrono::steady_clock::duration timeout;
    std::chrono::steady_clock::duration limit;
};

// Holding the limits by shared pointer keeps the semaphore alive until the call ends, even if the
// handler has been dropped.
awaitable<Json> chat_rpc_handler(std::shared_ptr<ChatLimits> s, Json data) {
    const bool admitted = co_await s->permits.acquire_for(s->timeout);
    if (!admitted) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s->timeout).count();
        co_return failure("等待空闲资源超时（" + std::to_string(secs) + "秒），当前服务繁忙，请稍后再试。");
    }
    // Declared only after admission, so a call that timed out waiting gives back no permit it
    // never had. From here on each way out, including an exception, releases exactly one.
    struct Release {
        AsyncSemaphore& sem;
        ~Release() { sem.release(); }
    } release{s->permits};
    if (!data.is_object())
        co_return failure("内部错误: '" + json_kind(data) + "' object has no attribute 'get'");
    std::string error;
    try {
        // The limit covers the generation alone; time spent waiting for a permit is counted
        // separately against timeout.
        Json result = co_await with_timeout(s->chat->generate_response(std::move(data)), s->limit);
        co_return result;
    } catch (const TimeoutError&) {
        error = "请求处理超时";
    } catch (...) {
        error = "内部错误: " + current_failure_text();
    }
    co_return failure(error);
}

}  // namespace

ChatHandler make_chat_rpc_handler(ChatService& chat_service, std::size_t max_concurrent,
                                  std::chrono::steady_clock::duration timeout,
                                  std::chrono::steady_clock::duration limit) {
    // Created once per handler, so all calls through it and its copies share the same permits. The
    // chat service is held by plain pointer and must outlive them.
    auto s = std::make_shared<ChatLimits>(&chat_service, max_concurrent, timeout, limit);
    return [s](Json data) { return chat_rpc_handler(s, std::move(data)); };
}

void register_chat_methods(MethodTable& table, ChatService& chat, ChatHandler handler) {
    auto* c = &chat;
    table.add("chat",
              asynchronous("chat_rpc_handler", [handler](Json data) { return handler(std::move(data)); }));
    table.add("clearHistory",
              immediate("clear_history", [c](std::string user_id) { c->clear_history(user_id); }));
    table.add("cleanupInactiveUsers", immediate("cleanup_inactive_users", [c](std::optional<double> period) {
                  // The period is in seconds, as wall_time() is; without one, users idle for more
                  // than an hour are dropped.
                  c->cleanup_inactive_users(period.value_or(3600));
              }));
    table.add("getAllHistory", immediate("get_all_history", [c] { return c->get_all_history(); }));
    table.add("getHistory",
              immediate("get_history", [c](std::string user_id) { return c->get_history(user_id); }));
}

}  // namespace ns
