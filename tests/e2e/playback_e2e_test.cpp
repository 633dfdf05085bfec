// The playback queue and output devices through the real service: notifications and their records,
// task IDs, the queue limit, undecodable audio, device choice routed to ALSA file sinks.
#include "core/encoding.hpp"
#include "e2e_fixture.hpp"

namespace e2e {
namespace {

// A file that was never created and one with nothing in it both read as "", because a stream that
// failed to open yields no characters. The checks for a silent sink rely on this.
std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// SetUp prepares only files: the ALSA configuration, a tone and its expected raw samples. Each
// test calls start() itself, and the configuration must be on disk before that, as the service's
// ALSA library reads it from there.
class PlaybackE2E : public ServiceTest {
protected:
    void SetUp() override {
        // ALSA devices that write exactly what they are given into files of our own.
        std::string conf = "pcm.null { type null }\n";
        // In ALSA's syntax the leading "!" replaces an existing definition instead of merging with
        // it, so the system's own default device drops out. sink() takes the "!" off again for the
        // file name.
        for (const char* name : {"!default", "nsdev_a", "nsdev_b"}) {
            // The file plugin copies the raw samples to the named file and passes them on to the
            // null device, so no sound hardware is needed and the file can be compared byte for
            // byte.
            conf += std::string("pcm.") + name + " { type file; slave.pcm \"null\"; file \"" + sink(name) +
                    "\"; format \"raw\" }\n";
        }
        // An ofstream creates files but no directories, so this has to come before the .asoundrc
        // is written.
        std::filesystem::create_directories(dir.path + "/home");
        // The unnamed streams are closed at the end of their statements, so both files are
        // complete before a service can read them.
        std::ofstream(dir.path + "/home/.asoundrc") << conf;
        std::ofstream(dir.path + "/asound.conf") << conf;
        wav = dir.path + "/tone.wav";
        // 0.2 s at 8000 Hz mono 16-bit is 1600 samples, or 3200 bytes. The second sox run writes
        // the same samples without the WAV header, which is the form a raw sink file has. If sox
        // is missing or fails, the assertion keeps the test body from running.
        ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + wav + " synth 0.2 sine 440 && sox " + wav +
                               " -t raw " + dir.path + "/tone.pcm")
                                  .c_str()),
                  0);
        pcm = read_all(dir.path + "/tone.pcm");
        const std::string data = read_all(wav);
        wav_bytes.assign(data.begin(), data.end());
    }

    // The name is taken by value because it is trimmed in place: "!default" gives
    // <dir>/default.raw and "nsdev_a" gives <dir>/nsdev_a.raw.
    std::string sink(std::string name) const {
        if (name[0] == '!') name = name.substr(1);
        return dir.path + "/" + name + ".raw";
    }

    // The host end exists before the service is launched, so the service has something to connect
    // to. Waiting for a first message of whatever kind shows that the service is talking before a
    // test sends requests.
    void start() {
        host = std::make_unique<HostLink>(socket);
        service = std::make_unique<ChildProcess>(service_options_with_file_audio(socket, dir.path));
        ASSERT_TRUE(host->accept(kWait));
        ASSERT_TRUE(host->wait_message([](const Message&) { return true; }, kWait));
    }

    // Folds each kind of reply into one Json value so that a test can compare it in one line. A
    // missing reply also returns null, but it records a failure first, so it can't pass for a real
    // null result.
    Json call(const std::string& method, const Json& params = Json::array()) {
        auto r = host->wait_reply(host->request(method, params), kWait);
        if (!r) {
            ADD_FAILURE() << "no reply to " << method;
            return nullptr;
        }
        if (auto* j = r->json()) return *j;
        // The prefix keeps a text reply apart from a JSON reply holding the same string; getDevice
        // answers in this form once a device is chosen.
        if (auto* s = std::get_if<std::string>(&r->content)) return Json("TEXT:" + *s);
        return Json("BINARY");
    }

    std::string data_uri() const { return "data:audio/wav;base64," + base64_encode(wav_bytes); }

    // The notifications received so far, in arrival order.
    std::vector<Json> notifications() const {
        std::vector<Json> out;
        // Takes a fresh snapshot on each call. Events whose content isn't a JSON object with an
        // "event" key, such as a plain text greeting, are left out, so indexes and counts refer to
        // playback notifications alone.
        for (const auto& m : host->messages()) {
            const Json* j = m.json();
            if (m.type == RpcTypes::EVENT && j && j->is_object() && j->contains("event")) out.push_back(*j);
        }
        return out;
    }
    // Waits for at least n, not exactly n, and only returns the outcome, so the caller has to
    // assert it.
    bool wait_notifications(std::size_t n) {
        return eventually([&] { return notifications().size() >= n; });
    }

    std::string wav;
    std::string pcm;
    Bytes wav_bytes;
};

// Keeps the queue's order, so comparing the result checks both which entries remain and how they
// are arranged.
Json ids_of(const Json& status) {
    Json ids = Json::array();
    for (const auto& t : status["tasks"]) ids.push_back(t["task_id"]);
    return ids;
}

TEST_F(PlaybackE2E, NotificationsCarryTheQueueStatusInOrder) {
    start();
    // Sent without call() because the reply's seq is needed below, and call() hands back only the
    // content.
    const UuidBytes play = host->request("playBase64", Json::array({data_uri(), "第一"}));
    const auto reply = host->wait_reply(play, kWait);
    ASSERT_TRUE(reply && reply->json());
    EXPECT_EQ(*reply->json(), 1);
    // Audio pushed as an event gets no reply; its effects show only in the notifications and in
    // the sink.
    host->send_message(RpcTypes::EVENT, RpcContentTypes::BINARY, uuid4(), wav_bytes);
    // Two entries with an add, a start and an end each make six.
    ASSERT_TRUE(wait_notifications(6));
    const auto n = notifications();
    // The reply is queued before the notification task its handler started.
    for (const auto& m : host->messages()) {
        const Json* j = m.json();
        if (m.type == RpcTypes::EVENT && j && j->is_object() && j->value("event", "") == "playback_add") {
            // Only the first add belongs to the request that was answered, hence the break after
            // one comparison.
            EXPECT_GT(m.seq, reply->seq);
            break;
        }
    }
    // The second add may arrive before or after the first start: the two race by design.
    std::vector<std::string> names;
    for (const auto& e : n) names.push_back(e["event"]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "playback_add"), 2);
    // With the adds taken out, the remaining order is fixed: one entry ends before the next
    // starts.
    std::vector<std::string> without_adds;
    for (const auto& s : names) {
        if (s != "playback_add") without_adds.push_back(s);
    }
    EXPECT_EQ(without_adds, (std::vector<std::string>{"playback_start", "playback_ended", "playback_start",
                                                      "playback_ended"}));

    // Compared as text, so the order of the keys and the unescaped UTF-8 count as well as the
    // values. The add is reported before the entry starts: current_task is still null while
    // queue_size is already 1.
    const Json first_add = n[0]["data"];
    EXPECT_EQ(
        first_add.dump(),
        R"({"current_task":null,"queue_size":1,"max_queue_size":20,"tasks":[{"task_id":1,"text_content":"第一"}]})");
    for (const auto& e : n) {
        const Json& d = e["data"];
        // The lambda collects the keys in the order they are stored, so a missing, extra or moved
        // key fails for each of the six notifications.
        ASSERT_EQ(std::vector<std::string>({"current_task", "queue_size", "max_queue_size", "tasks"}), [&] {
            std::vector<std::string> k;
            for (auto& [key, v] : d.items()) k.push_back(key);
            return k;
        }());
        if (e["event"] == "playback_start") {
            EXPECT_EQ(d["current_task"], d["tasks"][0]["task_id"]);  // taken before it left the queue
        }
        if (e["event"] == "playback_ended") {
            EXPECT_TRUE(d["current_task"].is_null());
        }
    }
    // The pushed audio carries the event label; each stream rewrites the default device's file.
    EXPECT_TRUE(eventually([&] { return read_all(sink("!default")) == pcm; }));
    const auto last = n.back()["data"];
    EXPECT_EQ(last["queue_size"], 0);
    const auto second_start =
        std::find_if(n.rbegin(), n.rend(), [](const Json& e) { return e["event"] == "playback_start"; });
    EXPECT_EQ((*second_start)["data"]["tasks"][0]["text_content"], "音频数据流");
}

// An ID that arrives as the data of a binary request matches no device and no entry.
TEST_F(PlaybackE2E, IdsSentAsBytesMatchNothing) {
    // The single byte '1' looks like an ID, yet the answer is a plain false and not an error. The
    // getDevice check at the end shows that the refused setDevice changed nothing.
    start();
    for (const char* method : {"setDevice", "validDevice", "cancel"}) {
        const auto r = host->wait_reply(host->request_binary(method, Json::array(), Bytes{'1'}), kWait);
        ASSERT_TRUE(r && r->json()) << method;
        EXPECT_EQ(*r->json(), false) << method;
    }
    EXPECT_EQ(call("getDevice"), nullptr);
}

TEST_F(PlaybackE2E, TaskIdsAreNeverReusedAndAFullQueueDrawsNone) {
    start();
    // With room for one entry, the second request below meets a full queue.
    EXPECT_TRUE(call("setMaxQueueSize", Json::array({1})).is_null());
    // Sent back to back: the first entry is still in the queue (start pulse) when the second comes.
    const auto a = host->request("playBase64", Json::array({data_uri()}));
    const auto b = host->request("playBase64", Json::array({data_uri()}));
    // An add to a full queue is answered with null, and the entry already there stays. Lowering
    // the limit works the other way round and drops the oldest entries.
    EXPECT_EQ(host->wait_reply(a, kWait)->json()->get<int>(), 1);
    EXPECT_TRUE(host->wait_reply(b, kWait)->json()->is_null());
    // The next add would be refused as well while the first entry is still in the queue.
    ASSERT_TRUE(eventually([&] { return call("getQueueCount") == 0; }));
    // Clearing an empty queue is allowed and doesn't restart the numbering: the next entry gets 2,
    // not 1.
    EXPECT_EQ(call("clearQueue"), nullptr);
    EXPECT_EQ(call("playBase64", Json::array({data_uri()})), 2);  // no ID was drawn for the refused one
    ASSERT_TRUE(eventually([&] { return call("getQueueCount") == 0; }));
    const auto n = notifications();
    // Three requests but two adds, since the refused one sent no notification.
    EXPECT_EQ(std::count_if(n.begin(), n.end(), [](const Json& e) { return e["event"] == "playback_add"; }),
              2);
}

TEST_F(PlaybackE2E, LimitKeepsTheNewestAndRejectsNonPositive) {
    start();
    std::vector<UuidBytes> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(host->request("playBase64", Json::array({data_uri(), std::to_string(i + 1)})));
    // The limit and the status go out right behind the five adds without waiting for replies, so
    // the status is taken before playback can use up the queue. Going from five entries to three
    // drops 1 and 2 and leaves 3, 4 and 5.
    const auto limit = host->request("setMaxQueueSize", Json::array({3}));
    const auto status = host->request("status");
    ASSERT_TRUE(host->wait_reply(limit, kWait));
    EXPECT_EQ(ids_of(*host->wait_reply(status, kWait)->json()), Json::array({3, 4, 5}));
    // Zero and negative limits get an error object as their reply, not a null like the accepted
    // limit in the test above.
    EXPECT_EQ(call("setMaxQueueSize", Json::array({0})),
              Json::parse(R"({"error": "Max queue size must be a positive integer."})"));
    EXPECT_EQ(call("setMaxQueueSize", Json::array({-2}))["error"],
              "Max queue size must be a positive integer.");
    EXPECT_EQ(call("cancel", Json::array({999})), false);
    EXPECT_EQ(call("cancel", Json::array({"5"})), false);  // text never equals a task ID
}

// pause holds the entry (and the queue) until resume; then every sample reaches the device once.
// The file sink takes audio faster than it plays, so the pause comes during the start pulse.
TEST_F(PlaybackE2E, PauseAndResumeThroughTheFileSink) {
    start();
    EXPECT_EQ(call("pause"), false);  // nothing plays
    EXPECT_EQ(call("resume"), false);
    EXPECT_EQ(call("playBase64", Json::array({data_uri(), "一"})), 1);
    EXPECT_EQ(call("playBase64", Json::array({data_uri(), "二"})), 2);
    // Each call looks at a new snapshot, so the lambda serves both for polling and for a single
    // check.
    auto seen = [&](const std::string& name) {
        const auto n = notifications();
        return std::find_if(n.begin(), n.end(), [&](const Json& e) { return e["event"] == name; }) != n.end();
    };
    // pause answers false while nothing plays, so it has to wait for the start notification.
    ASSERT_TRUE(eventually([&] { return seen("playback_start"); }));
    EXPECT_EQ(call("pause"), true);
    EXPECT_EQ(call("pause"), false);
    // Twice the tone's 0.2 s, so an entry that ignored the pause would have had time to reach the
    // sink and to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(read_all(sink("!default")), "");
    EXPECT_FALSE(seen("playback_ended"));
    EXPECT_EQ(call("status")["current_task"], 1);
    EXPECT_EQ(call("resume"), true);
    EXPECT_EQ(call("resume"), false);
    ASSERT_TRUE(eventually([&] { return call("getQueueCount") == 0; }));
    // Each stream rewrites the file, so after two entries it holds one copy of the tone. Samples
    // lost or doubled in the last stream would make it differ.
    EXPECT_TRUE(eventually([&] { return read_all(sink("!default")) == pcm; }));
    std::vector<std::string> names;
    for (const auto& e : notifications()) {
        if (e["event"] == "playback_paused" || e["event"] == "playback_resumed") {
            EXPECT_EQ(e["data"]["current_task"], 1);
            // The paused entry still counts as queued: itself and the one waiting behind it make
            // two.
            EXPECT_EQ(e["data"]["queue_size"], 2);
        }
        if (e["event"] != "playback_add") names.push_back(e["event"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"playback_start", "playback_paused", "playback_resumed",
                                               "playback_ended", "playback_start", "playback_ended"}));
    // A paused entry ends by cancel, and the next one plays.
    EXPECT_EQ(call("playBase64", Json::array({data_uri(), "三"})), 3);
    EXPECT_EQ(call("playBase64", Json::array({data_uri(), "四"})), 4);
    // Entry 3 must be the current one before the pause; otherwise pause would answer false.
    ASSERT_TRUE(eventually([&] { return call("status")["current_task"] == 3; }));
    EXPECT_EQ(call("pause"), true);
    EXPECT_EQ(call("cancel", Json::array({3})), true);
    // The count can reach 0 only if entry 4 gets its turn, so this also shows that the cancel
    // released the paused player.
    EXPECT_TRUE(eventually([&] { return call("getQueueCount") == 0; }));
}

TEST_F(PlaybackE2E, UndecodableAudioEndsSilentlyAndTheNextPlays) {
    start();
    // The data has a WAV's opening marks but no valid content. It still gets an ID, so a decoding
    // failure shows up only during playback and not in the reply.
    EXPECT_EQ(call("playBase64", Json::array({base64_encode(to_bytes("RIFF0000WAVEnot really audio"))})), 1);
    EXPECT_EQ(call("playBase64", Json::array({""})), 2);  // empty, enqueued all the same
    EXPECT_EQ(call("playBase64", Json::array({data_uri()})), 3);
    // Three entries with an add, a start and an end each make nine.
    ASSERT_TRUE(wait_notifications(9));
    std::vector<std::pair<std::string, Json>> seen;
    for (const auto& e : notifications())
        if (e["event"] != "playback_add") seen.emplace_back(e["event"], e["data"]["current_task"]);
    // Starts and ends alternate, so the starts sit at 0, 2 and 4. The assertion guards those
    // indexes.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("playback_start"), Json(1)));
    EXPECT_EQ(seen[2], std::make_pair(std::string("playback_start"), Json(2)));
    EXPECT_EQ(seen[4], std::make_pair(std::string("playback_start"), Json(3)));
    EXPECT_TRUE(eventually([&] { return read_all(sink("!default")) == pcm; }));
    // The format name is matched with its case: "wav" is accepted in data_uri(), while "WAV" is
    // answered with an error.
    EXPECT_EQ(call("playBase64", Json::array({"data:audio/WAV;base64,AAAA"})),
              Json::parse(R"({"error": "不支持的音频格式: WAV"})"));
}

TEST_F(PlaybackE2E, DevicesAreListedChosenAndUsed) {
    start();
    const Json devices = call("listDevices");
    ASSERT_TRUE(devices.is_array());
    std::map<std::string, Json> by_name;
    for (const auto& d : devices) by_name[d["name"]] = d;
    // Checked with count() because operator[] on the map would insert a null entry for a missing
    // name and hide the cause.
    ASSERT_TRUE(by_name.count("nsdev_a") && by_name.count("nsdev_b")) << devices.dump();
    const Json a = by_name["nsdev_a"];
    // The ID is the first 16 hex digits of the SHA-1 of host API index, dash and device name. It
    // depends on nothing else, so it can be worked out here without asking the service.
    EXPECT_EQ(a["device_id"], sha1_hex("0-nsdev_a").substr(0, 16)) << "ALSA is host API 0 here";
    EXPECT_TRUE(a["max_output_channels"].is_number_integer());

    EXPECT_EQ(call("getDevice"), nullptr);
    EXPECT_EQ(call("validDevice", Json::array({a["device_id"]})), true);
    EXPECT_EQ(call("validDevice", Json::array({"0123456789abcdef"})), false);
    EXPECT_EQ(call("setDevice", Json::array({"0123456789abcdef"})), false);
    EXPECT_EQ(call("setDevice", Json::array({a["device_id"]})), true);
    EXPECT_EQ(call("getDevice"), "TEXT:" + a["device_id"].get<std::string>());
    // Refreshing the device list keeps the chosen device.
    EXPECT_EQ(call("refreshDevices"), nullptr);
    EXPECT_EQ(call("getDevice"), "TEXT:" + a["device_id"].get<std::string>());

    EXPECT_EQ(call("playBase64", Json::array({data_uri()})), 1);
    EXPECT_TRUE(eventually([&] { return read_all(sink("nsdev_a")) == pcm; }));
    // Confirms the routing from the other side: the tone went to the chosen device and none of it
    // to the default one.
    EXPECT_EQ(read_all(sink("!default")), "");

    // A null ID takes the choice back, and getDevice answers null again as at the start.
    EXPECT_EQ(call("setDevice", Json::array({nullptr})), true);
    EXPECT_EQ(call("getDevice"), nullptr);
}

}  // namespace
}  // namespace e2e
