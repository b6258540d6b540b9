#include "hub.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstdio>

#include <openssl/rand.h>

#include <boost/json.hpp>

#include "cluster.hpp"
#include "frame.hpp"

namespace json = boost::json;

namespace tarvo::server {

struct Group {
    struct Holder {
        Member* owner;
        std::string name;
        std::optional<TokenHash> binding;  // none: joined without a token
        // Whether the binding is among the kept ones, and so reserved when its holder leaves;
        // the address of the join that made it, which it counts against.
        bool kept = false;
        std::optional<AddressTag> address;
    };
    std::string code;
    std::unordered_map<std::string, Holder, detail::StringHash, std::equal_to<>> ids;
    std::size_t bound = 0;  // connections whose group this is, holding ids or not
    bool pending = false;   // a changed membership waits for its peer list
    std::vector<RemoteMember> remote;  // held on other instances, sorted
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

// The peer tag as it appears in lists: 16 hex digits.
std::string peer_text(std::uint64_t tag) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, tag >>= 4) s[static_cast<std::size_t>(i)] = digits[tag & 0xF];
    return s;
}

std::shared_ptr<const std::string> text_frame(std::string_view text) {
    return std::make_shared<const std::string>(ws::encode(ws::Opcode::text, text));
}

void send_join_error(Member& to, Verdict v, const json::string* id) {
    json::object error{{"code", to_string(v)}};
    if (id) error["id"] = *id;
    to.deliver(text_frame(json::serialize(json::object{{"type", "error"}, {"payload", std::move(error)}})));
}

}  // namespace

const char* to_string(Verdict v) {
    switch (v) {
        case Verdict::joined: return "joined";
        case Verdict::rejoined: return "rejoined";
        case Verdict::took_over: return "took-over";
        case Verdict::relayed: return "relayed";
        case Verdict::answered_offline: return "answered-offline";
        case Verdict::heartbeat: return "heartbeat";
        case Verdict::waiting: return "waiting";
        case Verdict::not_json: return "not-json";
        case Verdict::not_object: return "not-object";
        case Verdict::unknown_type: return "unknown-type";
        case Verdict::bad_join: return "bad-join";
        case Verdict::id_taken: return "id-taken";
        case Verdict::too_many_ids: return "too-many-ids";
        case Verdict::group_full: return "group-full";
        case Verdict::other_group: return "other-group";
        case Verdict::not_joined: return "not-joined";
        case Verdict::forged_sender: return "forged-sender";
        case Verdict::bad_receiver: return "bad-receiver";
        case Verdict::no_receiver: return "no-receiver";
        case Verdict::too_large: return "too-large";
        case Verdict::binary: return "binary";
        case Verdict::over_budget: return "over-budget";
        case Verdict::unavailable: return "unavailable";
        case Verdict::count_: break;
    }
    return "?";
}

Hub::Hub(Limits limits)
    : limits_(limits),
      reservations_(limits.max_reservations, limits.max_reservations_per_address),
      address_salt_(new_address_salt()) {}
Hub::~Hub() = default;

std::uint64_t Hub::relayed() const { return verdicts(Verdict::relayed); }

std::uint64_t Hub::refused() const {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < verdict_count; ++i) {
        if (is_refusal(static_cast<Verdict>(i))) n += verdicts_[i];
    }
    return n;
}

void Hub::set_address(Member& m, std::string_view grouped_address) {
    m.address_ = address_tag(address_salt_, grouped_address);
}

Verdict Hub::handle(Member& from, std::string_view text, Clock::time_point now) {
    const Verdict v = [&] {
        if (text.size() > limits_.max_frame) return Verdict::too_large;
        // Small messages parse without touching the heap.
        unsigned char scratch[4096];
        json::monotonic_resource memory(scratch, sizeof scratch);
        json::error_code ec;
        const json::value doc = json::parse(json::string_view(text.data(), text.size()), ec, &memory);
        const json::object* obj = ec ? nullptr : doc.if_object();
        const json::string* type = obj ? string_member(*obj, "type") : nullptr;
        if (!from.budget_.admit(type && view(*type) == "pair-request", limits_.budget, now)) return Verdict::over_budget;
        if (ec) return Verdict::not_json;
        if (!obj) return Verdict::not_object;
        if (!type) return Verdict::unknown_type;

        if (view(*type) == "join") return handle_join(from, *obj, now);
        if (view(*type) == "heartbeat") {
            // A page cannot send WebSocket pings: a client that must notice a hub that stopped
            // serving sends this now and then, joined or not.
            static const auto answer = text_frame(R"({"type":"heartbeat"})");
            from.deliver(answer);
            return Verdict::heartbeat;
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
        // An id's pair requests count on every instance, wherever it connects.
        if (directory_ && view(*type) == "pair-request" && !directory_->pair_request(g.code, view(*sender))) {
            return Verdict::over_budget;
        }
        if (auto it = g.ids.find(view(*receiver)); it != g.ids.end()) {
            it->second.owner->deliver(text_frame(text));
            return Verdict::relayed;
        }
        if (directory_) {
            auto r = std::find_if(g.remote.begin(), g.remote.end(), [&](const RemoteMember& m) { return m.id == view(*receiver); });
            if (r != g.remote.end()) {
                directory_->forward(r->instance, g.code, r->id, text);
                return Verdict::relayed;
            }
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

Verdict Hub::handle_join(Member& from, const json::object& msg, Clock::time_point now) {
    const json::value* pv = msg.if_contains("payload");
    const json::object* payload = pv ? pv->if_object() : nullptr;
    const json::string* id = payload ? string_member(*payload, "id") : nullptr;
    if (id && (id->empty() || id->size() > max_id_bytes)) id = nullptr;  // not repeated in the answer

    const Verdict v = [&] {
        if (!payload || !id) return Verdict::bad_join;
        const json::string* code = string_member(*payload, "companyCode");
        const json::value* nv = payload->if_contains("name");
        const json::string* name = nv ? nv->if_string() : nullptr;
        const json::value* tv = payload->if_contains("idToken");
        const json::string* token = tv ? tv->if_string() : nullptr;
        if (!code || code->size() > max_group_bytes) return Verdict::bad_join;
        if (nv && !name) return Verdict::bad_join;
        if (name && name->size() > max_name_bytes) return Verdict::bad_join;
        if (tv && !token) return Verdict::bad_join;
        if (token) {
            // Characters, not bytes: the text is valid UTF-8, so count the bytes that start one.
            const auto chars = static_cast<std::size_t>(std::count_if(
                token->begin(), token->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
            if (chars < min_token_chars || chars > max_token_chars) return Verdict::bad_join;
        }
        Join j{view(*id), name ? view(*name) : std::string_view{}, view(*code), std::nullopt};
        if (token) j.token = view(*token);
        return join(from, j, now);
    }();
    if (is_refusal(v)) send_join_error(from, v, id);
    return v;
}

Verdict Hub::join(Member& from, const Join& j, Clock::time_point now) {
    Group* g = from.group_;
    if (g && g->code != j.code) return Verdict::other_group;
    if (!g) {
        if (auto it = groups_.find(j.code); it != groups_.end()) g = it->second.get();
    }
    if (g) {
        if (auto it = g->ids.find(j.id); it != g->ids.end()) {
            Group::Holder& h = it->second;
            const bool same_token = h.binding ? j.token && h.binding->matches(*j.token) : !j.token;
            if (!same_token) return Verdict::id_taken;
            if (h.owner == &from) {
                if (h.name != j.name) {
                    h.name.assign(j.name);
                    changed(*g, now);
                    announce(*g, j.id, false);
                }
                return Verdict::rejoined;
            }
            // An id held without a token stays with its holder until that connection ends.
            if (!h.binding) return Verdict::id_taken;
            return take_over(from, *g, j, now);
        }
    }
    if (directory_) return ask_directory(from, g, j);
    // Not held: a reservation may still bind it to the token of its last holder.
    const Reservations::Entry* reserved = nullptr;
    std::optional<BindingKey> key;
    if (reservations_.size() > 0) {
        key = binding_key(j.code, j.id);
        reserved = reservations_.find(*key, now);
        if (reserved && (!j.token || !reserved->token.matches(*j.token))) return Verdict::id_taken;
    }
    if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
    if (g && g->ids.size() >= limits_.max_group) return Verdict::group_full;
    Group::Holder holder{&from, std::string(j.name), std::nullopt, false, std::nullopt};
    if (reserved) {
        // Held again: the holder keeps the binding, still counted for the address that made it.
        holder.binding = reserved->token;
        holder.kept = true;
        holder.address = reserved->address;
        reservations_.unreserve(*key);
    } else {
        // A reservation that ran out waits for the next sweep: it goes now, making room.
        if (key) reservations_.drop(*key);
        if (j.token) {
            holder.binding = TokenHash::of(*j.token);
            holder.address = from.address_;
            holder.kept = keep_binding(holder.address);
            if (holder.kept) bindings_changed_ = true;
        }
    }
    Group& group = group_for(g, j);
    group.ids.emplace(std::string(j.id), std::move(holder));
    from.ids_.emplace_back(j.id);
    enter(from, group);
    changed(group, now);
    return Verdict::joined;
}

// The group `j` joins: `g` when the joiner's connection has one already, else one made for its code.
Group& Hub::group_for(Group* g, const Join& j) {
    if (g) return *g;
    auto fresh = std::make_unique<Group>();
    fresh->code.assign(j.code);
    Group& made = *fresh;
    groups_.emplace(fresh->code, std::move(fresh));
    return made;
}

// The joiner presented the token the id is bound to: it is the same holder, back on a newer
// connection (the old one may not have noticed that its network went away).
Verdict Hub::take_over(Member& from, Group& g, const Join& j, Clock::time_point now) {
    if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
    Group::Holder& h = g.ids.find(j.id)->second;
    Member& old = *h.owner;
    old.ids_.erase(std::find(old.ids_.begin(), old.ids_.end(), j.id));
    h.owner = &from;
    h.name.assign(j.name);
    from.ids_.emplace_back(j.id);
    enter(from, g);
    changed(g, now);
    announce(g, j.id, true);
    // The old connection goes unless it still holds an id that is not bound to this token (its
    // other ids of this token stay reserved for the newer connection, which joins them next).
    const bool holds_others = std::any_of(old.ids_.begin(), old.ids_.end(), [&](const std::string& other) {
        const auto& binding = g.ids.find(other)->second.binding;
        return !binding || !binding->matches(*j.token);
    });
    if (!holds_others) {
        leave(old, now);
        old.replaced();
    }
    return Verdict::took_over;
}

// Whether a new binding is kept for its token beyond its holder's connection. Decided when it is
// made, so that a holder that is still connected cannot lose its place to bindings made since.
bool Hub::keep_binding(const std::optional<AddressTag>& address) {
    if (limits_.reservation.count() == 0) return false;
    const auto refusal = reservations_.claim(address);
    if (refusal) ++reservations_refused_[static_cast<std::size_t>(*refusal)];
    return !refusal;
}

bool Hub::admit(Member& m, Clock::time_point now) {
    if (m.budget_.admit(false, limits_.budget, now)) return true;
    count(Verdict::over_budget);
    return false;
}

bool Hub::exhausted(Member& m, Clock::time_point now) { return m.budget_.exhausted(limits_.budget, now); }

void Hub::enter(Member& m, Group& g) {
    if (m.group_) return;
    m.group_ = &g;
    ++g.bound;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&m.peer_), sizeof m.peer_) != 1) std::abort();
    // Before its first peer list, so that its first connections can use them.
    send_ice(m, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Relay credentials name the connection by its peer tag: a relay's log ties an allocation to a
// connection without naming the installation.
void Hub::send_ice(Member& m, std::int64_t wall_s) {
    if (limits_.ice.empty()) return;
    m.deliver(text_frame(ice_servers_message(limits_.ice, wall_s, peer_text(m.peer_))));
    if (!limits_.ice.has_relay()) return;
    ++ice_credentials_;
    m.ice_renewal_ = wall_s + limits_.ice.turn_ttl.count() / 2;
}

void Hub::renew_ice(Member& m, std::int64_t wall_s) {
    if (m.group_ && m.ice_renewal_ != 0 && wall_s >= m.ice_renewal_) send_ice(m, wall_s);
}

void Hub::leave(Member& m, Clock::time_point now) {
    if (m.waiting_ != 0) {
        // The answer may still bring a binding stored for this join: claimed() lets it go.
        waiting_.at(m.waiting_).member = nullptr;
        m.waiting_ = 0;
    }
    Group* g = m.group_;
    if (!g) return;
    for (const std::string& id : m.ids_) {
        auto it = g->ids.find(id);
        const Group::Holder& h = it->second;
        if (directory_) {
            // The reservation lives in the directory, where every instance finds it.
            directory_->released(g->code, id, h.kept ? h.binding : std::nullopt);
        } else if (h.kept) {
            reservations_.add(binding_key(g->code, id), {*h.binding, h.address, now + limits_.reservation});
            bindings_changed_ = true;
        }
        g->ids.erase(it);
    }
    const bool had_ids = !m.ids_.empty();
    m.ids_.clear();
    m.ids_.shrink_to_fit();
    m.group_ = nullptr;
    --g->bound;
    if (g->bound == 0) {
        if (directory_) directory_->group_ended(g->code);
        groups_.erase(g->code);  // no connection left, so no id either
        return;
    }
    if (had_ids) changed(*g, now);
}

StoredState Hub::stored_state(Clock::time_point now, std::int64_t wall_ms) const {
    StoredState out{address_salt_, {}};
    const auto held_until = wall_ms + limits_.reservation.count();
    for (const auto& [code, g] : groups_) {
        for (const auto& [id, h] : g->ids) {
            if (h.kept) out.bindings.push_back({binding_key(code, id), *h.binding, held_until, h.address});
        }
    }
    reservations_.for_each([&](const BindingKey& key, const Reservations::Entry& e) {
        if (e.expires <= now) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(e.expires - now).count();
        out.bindings.push_back({key, e.token, wall_ms + left, e.address});
    });
    return out;
}

std::size_t Hub::restore(const StoredState& state, Clock::time_point now, std::int64_t wall_ms) {
    address_salt_ = state.address_salt;
    std::vector<const StoredBinding*> live;
    for (const auto& b : state.bindings) {
        if (b.expires_ms > wall_ms) live.push_back(&b);
    }
    // In the order they expire, as reservations made during the run.
    std::sort(live.begin(), live.end(), [](auto* a, auto* b) { return a->expires_ms < b->expires_ms; });
    for (const StoredBinding* b : live) {
        if (reservations_.contains(b->key) || !keep_binding(b->address)) continue;
        const auto left = std::min<std::int64_t>(b->expires_ms - wall_ms, limits_.reservation.count());
        reservations_.add(b->key, {b->token, b->address, now + std::chrono::milliseconds(left)});
    }
    return reservations_.size();
}

void Hub::expire_reservations(Clock::time_point now) {
    if (reservations_.expire(now) > 0) bindings_changed_ = true;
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
    list.reserve(entries.size() + g.remote.size());
    std::vector<Member*> owners;
    auto remote = g.remote.begin();
    // Both sorted by id: merged in order, an id held here listed as held here.
    auto add_remote_before = [&](const std::string* id) {
        for (; remote != g.remote.end() && (!id || remote->id <= *id); ++remote) {
            if (id && remote->id == *id) continue;
            list.push_back(json::object{{"id", remote->id}, {"name", remote->name}, {"peer", remote->peer}});
        }
    };
    for (const auto* e : entries) {
        add_remote_before(&e->first);
        list.push_back(json::object{{"id", e->first}, {"name", e->second.name}, {"peer", peer_text(e->second.owner->peer_)}});
        if (std::find(owners.begin(), owners.end(), e->second.owner) == owners.end()) {
            owners.push_back(e->second.owner);
        }
    }
    add_remote_before(nullptr);
    json::object msg;
    msg["type"] = "peer-list";
    msg["payload"] = std::move(list);
    const auto frame = text_frame(json::serialize(msg));
    for (Member* m : owners) m->deliver(frame);
}

// The id is held nowhere here: the directory decides, and the connection waits for its answer.
Verdict Hub::ask_directory(Member& from, Group* g, const Join& j) {
    if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
    if (g && g->ids.size() >= limits_.max_group) return Verdict::group_full;
    if (!directory_->available()) return Verdict::unavailable;
    const std::uint64_t ticket = next_ticket_++;
    std::optional<std::string> token;
    if (j.token) token.emplace(*j.token);
    waiting_.emplace(ticket, Waiting{&from, std::string(j.code), std::string(j.id), std::string(j.name), std::move(token)});
    from.waiting_ = ticket;
    std::optional<KeptBinding> fresh;
    if (j.token) fresh = KeptBinding{TokenHash::of(*j.token), from.address_};
    directory_->claim(ticket, j.code, j.id, fresh);
    return Verdict::waiting;
}

void Hub::claimed(std::uint64_t ticket, const std::optional<ClaimAnswer>& answer, Clock::time_point now) {
    auto it = waiting_.find(ticket);
    if (it == waiting_.end()) return;  // answered already
    const Waiting w = std::move(it->second);
    waiting_.erase(it);
    // A binding stored for a join that does not happen would only hold its address's share.
    auto unbind_unused = [&] {
        if (directory_ && answer && answer->made && answer->bound) directory_->unbind(w.code, w.id, *answer->bound);
    };
    if (!w.member) return unbind_unused();
    Member& from = *w.member;
    from.waiting_ = 0;
    Join j{w.id, w.name, w.code, std::nullopt};
    if (w.token) j.token = *w.token;
    const Verdict v = answer ? join_claimed(from, j, *answer, now) : Verdict::unavailable;
    ++verdicts_[static_cast<std::size_t>(v)];
    if (is_refusal(v)) {
        unbind_unused();
        const json::string id(w.id);
        send_join_error(from, v, &id);
    }
    from.resume();
}

Verdict Hub::join_claimed(Member& from, const Join& j, const ClaimAnswer& answer, Clock::time_point now) {
    const auto claim = cluster::decide(j.token, answer.bound, !answer.holder.empty());
    if (claim == cluster::Claim::refuse) return Verdict::id_taken;
    // What the hub holds may have changed while the directory answered.
    Group* g = from.group_;
    if (g && g->code != j.code) return Verdict::other_group;
    if (!g) {
        if (auto it = groups_.find(j.code); it != groups_.end()) g = it->second.get();
    }
    if (g && g->ids.contains(j.id)) return Verdict::id_taken;
    if (from.ids_.size() >= limits_.max_ids) return Verdict::too_many_ids;
    if (g && g->ids.size() >= limits_.max_group) return Verdict::group_full;
    // The directory counted the binding against the limits: kept is what it keeps. A token it did
    // not keep still binds the id here while its holder stays, as beyond the limits when alone.
    Group::Holder holder{&from, std::string(j.name), std::nullopt, false, from.address_};
    if (j.token && answer.bound) {
        holder.binding = answer.bound;
        holder.kept = true;
    } else if (j.token) {
        holder.binding = TokenHash::of(*j.token);
        if (answer.refused) ++reservations_refused_[static_cast<std::size_t>(*answer.refused)];
    }
    Group& group = group_for(g, j);
    group.ids.emplace(std::string(j.id), std::move(holder));
    from.ids_.emplace_back(j.id);
    enter(from, group);
    changed(group, now);
    announce(group, j.id, answer.bound && !answer.made);
    if (claim == cluster::Claim::take_over) {
        directory_->take(answer.holder, j.code, j.id);
        return Verdict::took_over;
    }
    return Verdict::joined;
}

namespace {

std::optional<KeptBinding> kept_binding(const Group::Holder& h) {
    if (!h.kept) return std::nullopt;
    return KeptBinding{*h.binding, h.address};
}

}  // namespace

void Hub::announce(const Group& g, std::string_view id, bool returned) {
    if (!directory_) return;
    const Group::Holder& h = g.ids.find(id)->second;
    directory_->held(g.code, id, h.name, peer_text(h.owner->peer_), kept_binding(h), returned);
}

void Hub::set_remote(std::string_view code, std::vector<RemoteMember> members, Clock::time_point now) {
    auto it = groups_.find(code);
    if (it == groups_.end()) return;
    std::sort(members.begin(), members.end());
    // An id on its way from one instance to another may be listed by both for a moment.
    members.erase(std::unique(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
                  members.end());
    if (members == it->second->remote) return;
    it->second->remote = std::move(members);
    changed(*it->second, now);
}

bool Hub::deliver_forwarded(std::string_view code, std::string_view receiver, std::string_view text) {
    auto git = groups_.find(code);
    if (git == groups_.end()) return false;
    auto it = git->second->ids.find(receiver);
    if (it == git->second->ids.end()) return false;
    it->second.owner->deliver(text_frame(text));
    return true;
}

void Hub::taken_elsewhere(std::string_view code, std::string_view id, Clock::time_point now) {
    auto git = groups_.find(code);
    if (git == groups_.end()) return;
    Group& g = *git->second;
    auto it = g.ids.find(id);
    if (it == g.ids.end()) return;
    Member& old = *it->second.owner;
    // The binding goes on with its new holder: nothing is released in the directory.
    old.ids_.erase(std::find(old.ids_.begin(), old.ids_.end(), id));
    g.ids.erase(it);
    changed(g, now);
    if (old.ids_.empty()) {
        leave(old, now);
        old.replaced();
    }
}

void Hub::for_each_held(const std::function<void(std::string_view, std::string_view, std::string_view, std::string_view,
                                                 const std::optional<KeptBinding>&)>& f) const {
    for (const auto& [code, g] : groups_) {
        for (const auto& [id, h] : g->ids) f(code, id, h.name, peer_text(h.owner->peer_), kept_binding(h));
    }
}

void Hub::check() const {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "hub invariant broken: %s\n", what);
        std::abort();
    };
    std::size_t held_kept = 0;
    std::unordered_map<AddressTag, std::size_t, AddressTagHash> per_address;
    reservations_.for_each([&](const BindingKey&, const Reservations::Entry& e) {
        if (e.address) ++per_address[*e.address];
    });
    for (const auto& [code, g] : groups_) {
        for (const auto& [id, h] : g->ids) {
            if (h.kept && !h.binding) fail("kept without a binding");
            // With a directory, kept bindings are counted there.
            if (!h.kept || directory_) continue;
            ++held_kept;
            if (h.address) ++per_address[*h.address];
        }
    }
    if (reservations_.claimed() != held_kept + reservations_.size()) fail("kept bindings miscounted");
    for (const auto& [address, n] : per_address) {
        if (reservations_.claimed_by(address) != n) fail("kept bindings of an address miscounted");
        if (n > limits_.max_reservations_per_address) fail("address over its limit");
    }
    if (reservations_.claimed() > limits_.max_reservations) fail("kept bindings over their limit");
    for (const auto& [code, g] : groups_) {
        if (g->code != code) fail("group key");
        if (g->bound == 0) fail("empty group kept");
        if (g->ids.size() > limits_.max_group) fail("group over its limit");
        for (const auto& [id, h] : g->ids) {
            if (reservations_.contains(binding_key(code, id))) fail("held id also reserved");
            for (const auto& [other_id, other] : g->ids) {
                if (other.owner != h.owner && other.owner->peer_ == h.owner->peer_) fail("two connections share a peer tag");
            }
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
