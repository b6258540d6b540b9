#include "hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include <boost/json.hpp>

#include "frame.hpp"

namespace json = boost::json;

namespace tarvo::server {

struct Group {
    struct Holder {
        Member* owner;
        std::string name;
    };
    std::string code;
    std::unordered_map<std::string, Holder, detail::StringHash, std::equal_to<>> ids;
    std::size_t bound = 0;  // connections whose group this is, holding ids or not
    bool pending = false;   // a changed membership waits for its peer list
};

namespace {

// Types a client may send to another client.
constexpr std::string_view relay_types[] = {
    "identity-query", "identity-response", "identity-confirm", "pair-request",
    "pair-response",  "offer",             "answer",           "candidate",
    // The committed code exchange of pairing.
    "pair-nonce",     "pair-reveal",
};

bool is_relay_type(std::string_view t) {
    return std::find(std::begin(relay_types), std::end(relay_types), t) != std::end(relay_types);
}

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

// The string member `key` of `obj`, or nothing when absent or not a string.
const json::string* string_member(const json::object& obj, std::string_view key) {
    const json::value* v = obj.if_contains(json::string_view(key.data(), key.size()));
    return v ? v->if_string() : nullptr;
}

std::shared_ptr<const std::string> text_frame(std::string_view text) {
    return std::make_shared<const std::string>(ws::encode(ws::Opcode::text, text));
}

}  // namespace

const char* to_string(Verdict v) {
    switch (v) {
        case Verdict::joined: return "joined";
        case Verdict::rejoined: return "rejoined";
        case Verdict::took_over: return "took-over";
        case Verdict::relayed: return "relayed";
        case Verdict::answered_offline: return "answered-offline";
        case Verdict::not_json: return "not-json";
        case Verdict::not_object: return "not-object";
        case Verdict::unknown_type: return "unknown-type";
        case Verdict::bad_join: return "bad-join";
        case Verdict::too_many_ids: return "too-many-ids";
        case Verdict::group_full: return "group-full";
        case Verdict::other_group: return "other-group";
        case Verdict::not_joined: return "not-joined";
        case Verdict::forged_sender: return "forged-sender";
        case Verdict::bad_receiver: return "bad-receiver";
        case Verdict::no_receiver: return "no-receiver";
        case Verdict::too_large: return "too-large";
        case Verdict::binary: return "binary";
        case Verdict::count_: break;
    }
    return "?";
}

Hub::Hub(Limits limits) : limits_(limits) {}
Hub::~Hub() = default;

std::uint64_t Hub::relayed() const { return verdicts(Verdict::relayed); }

std::uint64_t Hub::refused() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < verdict_count; ++i) {
        if (is_refusal(static_cast<Verdict>(i))) n += verdicts_[i];
    }
    return n;
}

Verdict Hub::handle(Member& from, std::string_view text, Clock::time_point now) {
    const Verdict v = [&] {
        if (text.size() > limits_.max_frame) return Verdict::too_large;
        // Small messages parse without touching the heap.
        unsigned char scratch[4096];
        json::monotonic_resource memory(scratch, sizeof scratch);
        json::error_code ec;
        const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec, &memory);
        if (ec) return Verdict::not_json;
        const json::object* obj = doc.if_object();
        if (!obj) return Verdict::not_object;
        const json::string* type = string_member(*obj, "type");
        if (!type) return Verdict::unknown_type;

        if (view(*type) == "join") {
            const json::value* pv = obj->if_contains("payload");
            const json::object* payload = pv ? pv->if_object() : nullptr;
            if (!payload) return Verdict::bad_join;
            const json::string* id = string_member(*payload, "id");
            const json::string* code = string_member(*payload, "companyCode");
            const json::value* nv = payload->if_contains("name");
            const json::string* name = nv ? nv->if_string() : nullptr;
            if (!id || id->empty() || id->size() > max_id_bytes) return Verdict::bad_join;
            if (!code || code->size() > max_group_bytes) return Verdict::bad_join;
            if (nv && !name) return Verdict::bad_join;
            if (name && name->size() > max_name_bytes) return Verdict::bad_join;
            return join(from, view(*id), name ? view(*name) : std::string_view{}, view(*code), now);
        }
        if (!is_relay_type(view(*type))) return Verdict::unknown_type;
        if (!from.group_) return Verdict::not_joined;

        const json::string* sender = string_member(*obj, "sender");
        if (!sender || std::find(from.ids_.begin(), from.ids_.end(), view(*sender)) == from.ids_.end()) {
            return Verdict::forged_sender;
        }
        const json::string* receiver = string_member(*obj, "receiver");
        if (!receiver || receiver->empty() || receiver->size() > max_id_bytes) return Verdict::bad_receiver;

        Group& g = *from.group_;
        if (auto it = g.ids.find(view(*receiver)); it != g.ids.end()) {
            it->second.owner->deliver(text_frame(text));
            return Verdict::relayed;
        }
        if (view(*type) == "pair-request") {
            // Nobody holds the id: answer in its place that it is offline.
            json::object answer;
            answer["type"] = "pair-response";
            answer["sender"] = *receiver;
            answer["receiver"] = *sender;
            answer["payload"] = json::object{{"name", *receiver}, {"decision", "offline"}};
            from.deliver(text_frame(json::serialize(answer)));
            return Verdict::answered_offline;
        }
        return Verdict::no_receiver;
    }();
    ++verdicts_[static_cast<std::size_t>(v)];
    return v;
}

Verdict Hub::join(Member& from, std::string_view id, std::string_view name, std::string_view code,
                  Clock::time_point now) {
    Group* g = from.group_;
    if (g && g->code != code) return Verdict::other_group;
    if (!g) {
        if (auto it = groups_.find(code); it != groups_.end()) g = it->second.get();
    }
    if (g) {
        if (auto it = g->ids.find(id); it != g->ids.end()) {
            Group::Holder& h = it->second;
            if (h.owner == &from) {
                if (h.name != name) {
                    h.name.assign(name);
                    changed(*g, now);
                }
                return Verdict::rejoined;
            }
            // The newer connection takes the id over.
            if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
            auto& old = h.owner->ids_;
            old.erase(std::find(old.begin(), old.end(), id));
            h.owner = &from;
            h.name.assign(name);
            from.ids_.emplace_back(id);
            if (!from.group_) {
                from.group_ = g;
                ++g->bound;
            }
            changed(*g, now);
            return Verdict::took_over;
        }
    }
    if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
    if (g && g->ids.size() >= limits_.max_group) return Verdict::group_full;
    if (!g) {
        auto fresh = std::make_unique<Group>();
        fresh->code.assign(code);
        g = fresh.get();
        groups_.emplace(fresh->code, std::move(fresh));
    }
    g->ids.emplace(std::string(id), Group::Holder{&from, std::string(name)});
    from.ids_.emplace_back(id);
    if (!from.group_) {
        from.group_ = g;
        ++g->bound;
    }
    changed(*g, now);
    return Verdict::joined;
}

void Hub::leave(Member& m, Clock::time_point now) {
    Group* g = m.group_;
    if (!g) return;
    for (const std::string& id : m.ids_) g->ids.erase(id);
    const bool had_ids = !m.ids_.empty();
    m.ids_.clear();
    m.ids_.shrink_to_fit();
    m.group_ = nullptr;
    --g->bound;
    if (g->bound == 0) {
        groups_.erase(g->code);  // no connection left, so no id either
        return;
    }
    if (had_ids) changed(*g, now);
}

void Hub::changed(Group& g, Clock::time_point now) {
    if (g.pending) return;
    g.pending = true;
    due_.emplace_back(now + limits_.list_delay, g.code);
}

std::optional<Hub::Clock::time_point> Hub::next_list_due() const {
    if (due_.empty()) return std::nullopt;
    return due_.front().first;
}

void Hub::send_due_lists(Clock::time_point now) {
    while (!due_.empty() && due_.front().first <= now) {
        const std::string code = std::move(due_.front().second);
        due_.pop_front();
        auto it = groups_.find(code);
        if (it == groups_.end() || !it->second->pending) continue;
        it->second->pending = false;
        send_list(*it->second);
    }
    if (due_.empty()) due_.shrink_to_fit();
}

void Hub::send_list(Group& g) {
    if (g.ids.empty()) return;
    std::vector<const std::pair<const std::string, Group::Holder>*> entries;
    entries.reserve(g.ids.size());
    for (const auto& e : g.ids) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

    json::array list;
    list.reserve(entries.size());
    std::vector<Member*> owners;
    for (const auto* e : entries) {
        list.push_back(json::object{{"id", e->first}, {"name", e->second.name}});
        if (std::find(owners.begin(), owners.end(), e->second.owner) == owners.end()) {
            owners.push_back(e->second.owner);
        }
    }
    json::object msg;
    msg["type"] = "peer-list";
    msg["payload"] = std::move(list);
    const auto frame = text_frame(json::serialize(msg));
    for (Member* m : owners) m->deliver(frame);
}

void Hub::check() const {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "hub invariant broken: %s\n", what);
        std::abort();
    };
    for (const auto& [code, g] : groups_) {
        if (g->code != code) fail("group key");
        if (g->bound == 0) fail("empty group kept");
        if (g->ids.size() > limits_.max_group) fail("group over its limit");
        for (const auto& [id, h] : g->ids) {
            if (h.owner->group_ != g.get()) fail("holder in another group");
            const auto& ids = h.owner->ids_;
            if (std::count(ids.begin(), ids.end(), id) != 1) fail("holder does not list the id");
            if (ids.size() > limits_.max_ids) fail("member over its limit");
            for (const auto& own : ids) {
                auto it = g->ids.find(own);
                if (it == g->ids.end() || it->second.owner != h.owner) fail("member lists an id it does not hold");
            }
        }
    }
}

}  // namespace tarvo::server
