#pragma once
// The signaling hub, the state all connections share: groups, the ids each connection holds and
// the tokens they are bound to, routing of client messages and the coalesced peer lists. It
// knows nothing about sockets: a connection is a Member that can be handed complete WebSocket
// frames, so the whole decision path runs in tests and under the fuzzer without a network.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "binding.hpp"
#include "budget.hpp"
#include "ice.hpp"

namespace tarvo::server {

struct Limits {
    std::size_t max_frame = 64 * 1024;  // bytes of one message
    std::size_t max_ids = 4;            // ids one connection may hold
    std::size_t max_group = 256;        // ids one group may hold
    std::chrono::milliseconds list_delay{200};  // changes within this window share one peer list
    // How long a token-bound id stays reserved for its token after its holder left.
    std::chrono::milliseconds reservation{std::chrono::hours(24 * 30)};
    // Bindings kept for their token, held or reserved: in all, and made from one address.
    std::size_t max_reservations = 100'000;
    std::size_t max_reservations_per_address = 64;
    BudgetRates budget;  // messages each connection may send
    IceConfig ice;       // handed to each connection when it first joins
};

// Longest accepted id, display name and group code, in bytes.
inline constexpr std::size_t max_id_bytes = 64;
inline constexpr std::size_t max_name_bytes = 256;
inline constexpr std::size_t max_group_bytes = 256;

// What became of one message. Everything from not_json on is a refusal.
enum class Verdict : std::uint8_t {
    joined,            // a new id for this connection
    rejoined,          // an id it already held (the name may have changed)
    took_over,         // an id another connection held
    relayed,
    answered_offline,  // a pair request to an id nobody holds
    heartbeat,         // answered in kind: the client's way to see that the hub still serves it
    waiting,           // a join waits for the other instances' answer (see Directory)
    // Refusals.
    not_json,
    not_object,
    unknown_type,
    bad_join,
    id_taken,          // the id is bound to another token, or held without one
    too_many_ids,
    group_full,
    other_group,
    not_joined,
    forged_sender,
    bad_receiver,
    no_receiver,
    too_large,
    binary,
    over_budget,       // the connection sent more than its message budget
    unavailable,       // a join that needs the other instances while they cannot be reached
    count_
};

inline constexpr std::size_t verdict_count = static_cast<std::size_t>(Verdict::count_);
const char* to_string(Verdict v);
inline bool is_refusal(Verdict v) { return v >= Verdict::not_json && v < Verdict::count_; }

struct Group;
class Member;

// A binding that the directory keeps: its token's hash and the address whose share of bindings
// it counts against (none: not known).
struct KeptBinding {
    TokenHash token;
    std::optional<AddressTag> address;
};

// The other instances of a service, when this hub is one of many (through Redis). The hub tells
// it what it holds and asks it about ids it does not hold; the answers come back through Hub's
// claimed(), set_remote(), deliver_forwarded() and taken_elsewhere(). Calls never block.
// Bindings then live in the directory, which also counts them against the limits.
class Directory {
public:
    virtual ~Directory() = default;
    virtual bool available() const = 0;
    // A join of an id not held here: asks what it is bound to and whether another instance holds
    // it; `fresh` (a join with a token) is stored as its binding when it is neither, while the
    // service and the address have room for one more.
    virtual void claim(std::uint64_t ticket, std::string_view code, std::string_view id, const std::optional<KeptBinding>& fresh) = 0;
    // The id is held here (again, or under a new name or connection), with the binding the
    // directory keeps for it (none: none kept). `returned`: a later join of the id with its
    // token than the one that made the binding, which from then on lasts the reservation time.
    virtual void held(std::string_view code, std::string_view id, std::string_view name, std::string_view peer,
                      const std::optional<KeptBinding>& binding, bool returned) = 0;
    // The id is no longer held here: its kept binding (if any) starts its reservation.
    virtual void released(std::string_view code, std::string_view id, const std::optional<TokenHash>& binding) = 0;
    // A binding stored for a join that did not happen after all (refused meanwhile, or its
    // connection left while waiting): it goes.
    virtual void unbind(std::string_view code, std::string_view id, const TokenHash& binding) = 0;
    // A connection here took the id over from `instance`.
    virtual void take(const std::string& instance, std::string_view code, std::string_view id) = 0;
    // A message for `receiver`, held by `instance`.
    virtual void forward(const std::string& instance, std::string_view code, std::string_view receiver, std::string_view text) = 0;
    // The last connection of the group here is gone.
    virtual void group_ended(std::string_view code) = 0;
    // Counts a pair request from `sender` on every instance; false when the sender used up its
    // shared rate (as last heard from Redis, so that the message need not wait).
    virtual bool pair_request(std::string_view code, std::string_view sender) = 0;
};

// What another instance holds of a group.
struct RemoteMember {
    std::string id, name, peer, instance;
    auto operator<=>(const RemoteMember&) const = default;
};

// The directory's answer about an id: the binding it has (none: not bound) and the instance
// holding it (empty: none).
struct ClaimAnswer {
    std::optional<TokenHash> bound;
    std::string holder;
    bool made = false;  // `bound` is the binding the join's own token made
    // Why the join's token was not stored as the id's binding: a limit it met.
    std::optional<ReservationRefusal> refused;
};

namespace detail {
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// A connection as the hub sees it.
class Member {
public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    virtual ~Member() = default;

    // Hands over one complete server frame. Must not call back into the hub.
    virtual void deliver(std::shared_ptr<const std::string> frame) = 0;
    // A newer connection of the same holder took this connection's ids over and the hub let
    // it go: the connection should close. Must not call back into the hub.
    virtual void replaced() = 0;
    // A join that waited (Verdict::waiting) was decided: the connection may go on.
    virtual void resume() {}

    std::size_t ids_held() const { return ids_.size(); }
    const std::vector<std::string>& ids() const { return ids_; }
    bool in_group() const { return group_ != nullptr; }
    bool waiting() const { return waiting_ != 0; }

private:
    friend class Hub;
    Group* group_ = nullptr;
    std::uint64_t peer_ = 0;  // its entries' `peer` tag in lists, drawn when it first joins
    std::vector<std::string> ids_;
    std::optional<AddressTag> address_;  // where it connects from (none: not known)
    MessageBudget budget_;
    std::uint64_t waiting_ = 0;  // the ticket of its join that waits for the directory
    std::int64_t ice_renewal_ = 0;  // when its relay credentials are renewed (Unix seconds; 0: never)
};

class Hub {
public:
    using Clock = std::chrono::steady_clock;

    explicit Hub(Limits limits);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Where `m` connects from: an IPv4 address, an IPv6 /64 (the bindings its joins make count
    // against that address's limit).
    void set_address(Member& m, std::string_view grouped_address);
    // The salt addresses are tagged under. Instances of one service share one, so that an
    // address's share of the bindings is counted as one; connections tagged before keep their tags.
    const AddressSalt& address_salt() const { return address_salt_; }
    void set_address_salt(const AddressSalt& salt) { address_salt_ = salt; }
    // Handles one text message from `from`. A refused join is answered with an "error".
    Verdict handle(Member& from, std::string_view text, Clock::time_point now);
    // Records a refusal decided outside the hub (an oversized or binary message).
    void count(Verdict v) { ++verdicts_[static_cast<std::size_t>(v)]; }
    // Charges a frame that does not reach handle() (a ping, a binary frame) to the connection's
    // budget; false (counted as over budget) when it does not fit.
    bool admit(Member& m, Clock::time_point now);
    // Whether the connection kept sending over its budget for long enough to be closed.
    bool exhausted(Member& m, Clock::time_point now);
    // The connection is gone: its ids leave its group; token-bound ones stay reserved.
    void leave(Member& m, Clock::time_point now);

    // Bindings across restarts. `wall_ms` is the wall-clock time (ms since the epoch) at `now`.
    // Kept bindings of held ids are stored as if their holder left now.
    StoredState stored_state(Clock::time_point now, std::int64_t wall_ms) const;
    // Takes stored bindings as reservations (expired ones are left out; none lasts longer than
    // the reservation time from now), within the limits, the earliest to expire first. Called
    // before any connection has an address: the state's address salt becomes the hub's.
    // Returns how many reservations there are then.
    std::size_t restore(const StoredState& state, Clock::time_point now, std::int64_t wall_ms);
    // Whether a binding was made or a reservation began or ended since the last save.
    bool bindings_changed() const { return bindings_changed_; }
    void bindings_saved() { bindings_changed_ = false; }
    // Drops expired reservations.
    void expire_reservations(Clock::time_point now);
    std::size_t reservation_count() const { return reservations_.size(); }
    std::size_t bindings_kept() const { return reservations_.claimed(); }
    // Bindings not kept because a limit was reached.
    std::uint64_t reservations_refused(ReservationRefusal r) const { return reservations_refused_[static_cast<std::size_t>(r)]; }

    // Sends the connection fresh relay credentials once half the time of its last ones has passed
    // (`wall_s`: Unix seconds). Called now and then for every connection (its ping sweep).
    void renew_ice(Member& m, std::int64_t wall_s);
    // Relay credentials handed out since the start.
    std::uint64_t ice_credentials() const { return ice_credentials_; }

    // Peer lists: a group whose membership changed gets one list per member once the delay
    // after its first unsent change has passed.
    std::optional<Clock::time_point> next_list_due() const;
    void send_due_lists(Clock::time_point now);

    const Limits& limits() const { return limits_; }
    std::size_t group_count() const { return groups_.size(); }
    std::uint64_t verdicts(Verdict v) const { return verdicts_[static_cast<std::size_t>(v)]; }
    std::uint64_t relayed() const;
    std::uint64_t refused() const;

    // One of many instances: bindings and reservations live in the directory, not in the hub.
    void set_directory(Directory* d) { directory_ = d; }
    // The directory's answer to claim(); none when it could not be asked.
    void claimed(std::uint64_t ticket, const std::optional<ClaimAnswer>& answer, Clock::time_point now);
    // What the other instances hold of a group that has connections here.
    void set_remote(std::string_view code, std::vector<RemoteMember> members, Clock::time_point now);
    // A message from another instance for `receiver`; false when nobody here holds it.
    bool deliver_forwarded(std::string_view code, std::string_view receiver, std::string_view text);
    // A connection on another instance took the id over.
    void taken_elsewhere(std::string_view code, std::string_view id, Clock::time_point now);
    // Every id held here, for a directory that lost what it was told.
    void for_each_held(const std::function<void(std::string_view code, std::string_view id, std::string_view name,
                                                std::string_view peer, const std::optional<KeptBinding>& binding)>& f) const;

    // Verifies that groups and members agree; aborts when they do not (tests and fuzzing).
    void check() const;

private:
    Verdict handle_join(Member& from, const boost::json::object& msg, Clock::time_point now);
    struct Join {
        std::string_view id, name, code;
        std::optional<std::string_view> token;
    };
    Verdict join(Member& from, const Join& j, Clock::time_point now);
    Verdict take_over(Member& from, Group& g, const Join& j, Clock::time_point now);
    Verdict ask_directory(Member& from, Group* g, const Join& j);
    Verdict join_claimed(Member& from, const Join& j, const ClaimAnswer& answer, Clock::time_point now);
    Group& group_for(Group* g, const Join& j);
    void announce(const Group& g, std::string_view id, bool returned);
    void let_go(Member& old, Clock::time_point now);
    bool keep_binding(const std::optional<AddressTag>& address);
    void enter(Member& m, Group& g);
    void send_ice(Member& m, std::int64_t wall_s);
    void changed(Group& g, Clock::time_point now);
    void send_list(Group& g);

    Limits limits_;
    std::unordered_map<std::string, std::unique_ptr<Group>, detail::StringHash, std::equal_to<>> groups_;
    std::deque<std::pair<Clock::time_point, std::string>> due_;
    std::array<std::uint64_t, verdict_count> verdicts_{};
    Reservations reservations_;
    AddressSalt address_salt_;
    bool bindings_changed_ = false;
    Directory* directory_ = nullptr;
    struct Waiting {
        Member* member;  // none: it left while waiting
        std::string code, id, name;
        std::optional<std::string> token;
    };
    std::unordered_map<std::uint64_t, Waiting> waiting_;
    std::uint64_t next_ticket_ = 1;
    std::uint64_t ice_credentials_ = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(ReservationRefusal::count_)> reservations_refused_{};
};

}  // namespace tarvo::server
