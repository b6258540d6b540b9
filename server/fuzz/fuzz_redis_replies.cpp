// Fuzzes the reading of Redis's replies, as a Redis that refuses (errors where values were
// expected), a damaged one or a foreign server may send them: arbitrary RESP replies become
// redisReply trees, each one goes through every reader, and what the readers make of it drives
// a real hub through a directory that records what it is told: a claim's answer to a join that
// waits (or whose connection left meanwhile), a group's members, a message on the instance's
// channel. Checks that no reader crashes or trusts a reply's shape, that a failure is always
// told in printable words, that an answer never holds a binding it says it did not keep, that
// only a binding made for a join that did not happen is let go, and the hub's invariants after
// every step.
//
// Input: records of [op][one RESP reply]. op % 3 picks the connection; (op / 3) % 4 the use of
// the reply: 0 the answer to a join of that connection (of the id (op / 12) % 4; a binding it
// names is the join's own token's when (op / 48) is odd), 1 the same after the connection left,
// 2 a group's members (also with every value sealed, so that entries are read), 3 a message
// pushed on the subscription. Besides RESP2, the decoder knows '_' (nil), '%' '~' '>' (RESP3
// aggregates, as hiredis 1.x hands them over, with types this hiredis does not know) and '!' (a
// missing element).
#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster.hpp"
#include "hub.hpp"
#include "redis_reply.hpp"

using namespace tarvo::server;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_redis_replies: %s\n", what);
    std::abort();
}

constexpr std::size_t max_depth = 6;
constexpr long long max_elements = 16;
// hiredis 1.x's numbers for RESP3 aggregates, which hiredis 0.14 does not have.
constexpr int map_type = 9, set_type = 10, push_type = 12;

void free_reply(redisReply* r) {
    if (!r) return;
    for (std::size_t i = 0; i < r->elements; ++i) free_reply(r->element[i]);
    delete[] r->element;
    delete[] r->str;
    delete r;
}

using Reply = std::unique_ptr<redisReply, decltype(&free_reply)>;

// A bounded RESP reader building trees shaped as hiredis builds them.
class Decoder {
public:
    explicit Decoder(std::string_view in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }
    std::uint8_t byte() { return done() ? 0 : static_cast<std::uint8_t>(in_[pos_++]); }

    // One reply, or none (with everything after it unread) when the input ends inside it.
    Reply next(std::size_t depth = 0) {
        Reply none(nullptr, free_reply);
        if (done()) return none;
        const char kind = in_[pos_++];
        if (kind == '!') return none;
        auto line = read_line();
        if (!line) return none;
        Reply r(new redisReply{}, free_reply);
        switch (kind) {
            case '+': return text(std::move(r), REDIS_REPLY_STATUS, *line);
            case '-': return text(std::move(r), REDIS_REPLY_ERROR, *line);
            case ':': r->type = REDIS_REPLY_INTEGER; r->integer = number(*line); return r;
            case '_': r->type = REDIS_REPLY_NIL; return r;
            case '$': {
                const long long n = number(*line);
                if (n < 0) {
                    r->type = REDIS_REPLY_NIL;
                    return r;
                }
                if (static_cast<std::size_t>(n) > in_.size() - pos_) return none;
                const auto body = in_.substr(pos_, static_cast<std::size_t>(n));
                pos_ += static_cast<std::size_t>(n);
                if (in_.substr(pos_, 2) == "\r\n") pos_ += 2;
                return text(std::move(r), REDIS_REPLY_STRING, body);
            }
            case '*': case '%': case '~': case '>': {
                long long n = number(*line);
                if (n < 0) {
                    r->type = REDIS_REPLY_NIL;
                    return r;
                }
                if (kind == '%') n *= 2;
                n = std::min(n, max_elements);
                r->type = kind == '*' ? REDIS_REPLY_ARRAY : kind == '%' ? map_type : kind == '~' ? set_type : push_type;
                r->elements = static_cast<std::size_t>(n);
                r->element = n > 0 ? new redisReply*[static_cast<std::size_t>(n)]() : nullptr;
                for (std::size_t i = 0; i < r->elements; ++i) {
                    if (depth + 1 >= max_depth || done()) break;
                    r->element[i] = next(depth + 1).release();
                }
                return r;
            }
            default:
                // A type nobody knows, with its line as text.
                return text(std::move(r), 100 + static_cast<unsigned char>(kind), *line);
        }
    }

private:
    std::optional<std::string_view> read_line() {
        const auto end = in_.find("\r\n", pos_);
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = in_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
    }

    static long long number(std::string_view s) {
        long long n = 0;
        bool negative = !s.empty() && s[0] == '-';
        for (std::size_t i = negative ? 1 : 0; i < s.size() && i < 18; ++i) {
            if (s[i] < '0' || s[i] > '9') break;
            n = n * 10 + (s[i] - '0');
        }
        return negative ? -n : n;
    }

    static Reply text(Reply r, int type, std::string_view s) {
        r->type = type;
        r->str = new char[s.size() + 1];
        std::copy(s.begin(), s.end(), r->str);
        r->str[s.size()] = '\0';
        r->len = s.size();
        return r;
    }

    std::string_view in_;
    std::size_t pos_ = 0;
};

struct Conn final : Member {
    std::size_t delivered = 0;
    void deliver(std::shared_ptr<const std::string> frame) override {
        if (frame->size() < 2 || static_cast<unsigned char>((*frame)[0]) != 0x81) fail("not a final text frame");
        ++delivered;
    }
    void replaced() override {
        if (in_group()) fail("replaced while still in a group");
    }
};

// Records what the hub tells it; every join waits for an answer the fuzzer hands over.
struct Recorder final : Directory {
    struct Claim {
        std::uint64_t ticket;
        std::string code, id;
        std::optional<KeptBinding> fresh;
    };
    std::optional<Claim> last;
    std::optional<TokenHash> may_unbind;  // the binding made for the join being answered
    bool unbound = false;

    bool available() const override { return true; }
    void claim(std::uint64_t ticket, std::string_view code, std::string_view id, const std::optional<KeptBinding>& fresh) override {
        last = Claim{ticket, std::string(code), std::string(id), fresh};
    }
    void held(std::string_view, std::string_view, std::string_view, std::string_view, const std::optional<KeptBinding>&, bool) override {}
    void released(std::string_view, std::string_view, const std::optional<TokenHash>&) override {}
    void unbind(std::string_view, std::string_view, const TokenHash& binding) override {
        if (!may_unbind || !(*may_unbind == binding)) fail("let go of a binding not made for the join");
        unbound = true;
    }
    void take(const std::string&, std::string_view, std::string_view) override {}
    void forward(const std::string&, std::string_view, std::string_view, std::string_view) override {}
    void group_ended(std::string_view) override {}
    bool pair_request(std::string_view, std::string_view) override { return true; }
};

constexpr std::string_view code = "G";
constexpr std::string_view own_instance = "me";

std::string json_join(const std::string& id, const std::optional<std::string>& token) {
    std::string text = R"({"type":"join","payload":{"id":")" + id + R"(","name":"n","companyCode":")" + std::string(code) + '"';
    if (token) text += R"(,"idToken":")" + *token + '"';
    return text + "}}";
}

void check_text(const redisReply* r) {
    const auto t = replies::text_of(r);
    if (!t.empty() && (t.data() != r->str || t.size() != r->len)) fail("text outside the reply");
}

void check_failure(const redisReply* r) {
    const std::string why = replies::failure_of(r);
    if (why.empty() || why.size() > 256) fail("failure not told in a short text");
    for (char c : why) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) fail("failure text not printable");
    }
    const bool ok = r && r->type == REDIS_REPLY_STATUS && replies::text_of(r) == "OK";
    if (replies::refusal_of(r).empty() != ok) fail("refusal told for OK, or OK taken for something else");
    if (replies::succeeded(r) != (r && r->type != REDIS_REPLY_ERROR)) fail("an error taken for success");
    if (replies::unknown_script(r) && replies::succeeded(r)) fail("a missing script taken for success");
}

std::optional<ClaimAnswer> check_claim(const redisReply* r) {
    const auto claim = replies::read_claim(r);
    if (!claim) return std::nullopt;
    const auto& a = claim->answer;
    if (a.made && !a.bound) fail("made a binding it does not name");
    if (a.refused && a.bound) fail("refused a binding it names");
    return a;
}

std::vector<RemoteMember> check_members(const std::vector<replies::MemberField>& fields) {
    auto members = replies::remote_members(code, own_instance, fields);
    for (const auto& m : members) {
        if (m.instance == own_instance || m.instance.empty()) fail("listed this instance's own member, or none's");
        if (m.id.empty() || m.id.size() > max_id_bytes || m.name.size() > max_name_bytes) fail("member outside the limits");
    }
    return members;
}

void check_inbox(std::string_view payload) {
    const auto m = replies::read_inbox(payload);
    if (!m) return;
    if (m->kind != 'f' && m->kind != 't') fail("unknown inbox kind");
    if (m->group.find('\n') != std::string_view::npos) fail("group runs into the next line");
    if (m->kind == 'f' && m->receiver.find('\n') != std::string_view::npos) fail("receiver runs into the text");
}

// Every reader, on the reply and on each element.
void read_all(const redisReply* r, std::size_t depth = 0) {
    check_text(r);
    check_failure(r);
    check_claim(r);
    replies::read_pair_window(r);
    replies::read_salt(r);
    if (const auto fields = replies::read_members(r)) check_members(*fields);
    const auto pushed = replies::read_pushed(r);
    if (pushed.kind == replies::Pushed::Kind::message) check_inbox(pushed.payload);
    check_inbox(replies::text_of(r));
    if (!r || r->type != REDIS_REPLY_ARRAY || depth > 2) return;
    for (std::size_t i = 0; i < r->elements && r->element; ++i) read_all(r->element[i], depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Limits limits;
    limits.max_ids = 2;
    limits.max_group = 3;
    limits.list_delay = std::chrono::milliseconds(0);
    Hub hub(limits);
    Recorder directory;
    hub.set_directory(&directory);
    std::array<Conn, 3> conns;
    hub.set_address(conns[0], "192.0.2.1");
    hub.set_address(conns[1], "192.0.2.1");
    hub.set_address(conns[2], "2001:db8::");
    auto now = Hub::Clock::time_point{};
    const std::array<std::string, 4> ids = {"AAA", "BBB", "CCC", "DDD"};
    const std::array<std::optional<std::string>, 3> tokens = {"token-one-0123456789", "token-two-0123456789", std::nullopt};

    Decoder in({reinterpret_cast<const char*>(data), size});
    for (std::size_t step = 0; !in.done(); ++step) {
        const std::uint8_t op = in.byte();
        const Reply reply = in.next();
        const redisReply* r = reply.get();
        read_all(r);
        Conn& c = conns[op % 3];
        switch ((op / 3) % 4) {
            case 0:
            case 1: {
                const auto& token = tokens[step % tokens.size()];
                directory.last.reset();
                const std::string join = json_join(ids[(op / 12) % ids.size()], token);
                if (hub.handle(c, join, now) != Verdict::waiting) break;
                if (!directory.last) fail("a join waits without asking");
                const bool left = (op / 3) % 4 == 1;
                if (left) hub.leave(c, now);
                auto answer = check_claim(r);
                // A hash the fuzzer cannot forge: on odd records, a binding named is the join's own.
                if (answer && answer->bound && directory.last->fresh && (op / 48) % 2 == 1) answer->bound = directory.last->fresh->token;
                directory.may_unbind = answer && answer->made ? answer->bound : std::nullopt;
                directory.unbound = false;
                const auto ids_before = c.ids_held();
                hub.claimed(directory.last->ticket, answer, now);
                const bool joined = c.ids_held() > ids_before;
                if (c.waiting()) fail("still waiting after the answer");
                if (left && c.in_group()) fail("a connection that left joined");
                if (!answer && joined) fail("joined without an answer");
                // A binding made for the join goes exactly when the join did not happen.
                if (directory.unbound != (directory.may_unbind && !joined)) fail("a binding made for a join kept or let go wrongly");
                break;
            }
            case 2: {
                const auto fields = replies::read_members(r);
                if (!fields) break;
                hub.set_remote(code, check_members(*fields), now);
                // The same values sealed as an instance seals entries, so that their text is read.
                std::vector<std::string> sealed;
                for (const auto& f : *fields) sealed.push_back(cluster::seal(code, f.sealed));
                std::vector<replies::MemberField> opened;
                for (std::size_t i = 0; i < fields->size(); ++i) opened.push_back({(*fields)[i].field, sealed[i]});
                hub.set_remote(code, check_members(opened), now);
                break;
            }
            case 3: {
                const auto pushed = replies::read_pushed(r);
                if (pushed.kind != replies::Pushed::Kind::message) break;
                const auto m = replies::read_inbox(pushed.payload);
                if (!m) break;
                if (m->kind == 't') hub.taken_elsewhere(code, m->receiver, now);
                else hub.deliver_forwarded(code, m->receiver, m->text);
                break;
            }
        }
        now += std::chrono::milliseconds(1);
        hub.send_due_lists(now);
        hub.check();
    }
    for (auto& c : conns) hub.leave(c, now);
    hub.check();
    if (hub.group_count() != 0) fail("groups left behind");
    return 0;
}
