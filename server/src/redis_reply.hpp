#pragma once
// Reading what Redis answered. hiredis hands a reply over as the server sent it, or none when the
// connection went; where a value was expected, a Redis that refuses (a wrong password, a full
// Redis, a read-only replica) answers an error, and a damaged or foreign server may answer
// anything at all. These functions take a reply of any shape and trust none: the instance's
// handlers are built on them, and the fuzzer drives them with arbitrary replies.
#include <hiredis/hiredis.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub.hpp"

namespace tarvo::server::replies {

// The text of a string or status reply; empty for anything else.
std::string_view text_of(const redisReply* r);
// Why a reply is not the answer a command wants: "no reply" (the connection went), the error
// Redis gave (shortened, printable), or "unexpected reply".
std::string failure_of(const redisReply* r);
// Any reply but none or an error.
bool succeeded(const redisReply* r);
// A command that answers OK when done (AUTH, SELECT, SET): empty when it did, else why not.
std::string refusal_of(const redisReply* r);
// A script run by its SHA-1 that Redis does not have (NOSCRIPT).
bool unknown_script(const redisReply* r);

// An id's pair requests in the current window, and the window's time left.
struct PairWindow {
    long long count = 0;
    long long left_ms = 0;
};
std::optional<PairWindow> read_pair_window(const redisReply* r);

// The answer to a claim of an id, and its pair request window; none when the reply is not one
// (a binding Redis holds but that cannot be read is not one either: it is never taken as none).
struct ClaimReply {
    ClaimAnswer answer;
    PairWindow window;
};
std::optional<ClaimReply> read_claim(const redisReply* r);

std::optional<AddressSalt> read_salt(const redisReply* r);

// A group's member entries as field ("instance/idkey") and sealed entry; none when the reply is
// not a list. Pairs that are not two strings are left out.
struct MemberField {
    std::string_view field, sealed;
};
std::optional<std::vector<MemberField>> read_members(const redisReply* r);
// The members other instances than `own` hold, whose entries open under the group's code and
// read as entries.
std::vector<RemoteMember> remote_members(std::string_view code, std::string_view own, const std::vector<MemberField>& fields);

// What the subscription connection was handed.
struct Pushed {
    enum class Kind : std::uint8_t { other, subscribed, message, refused };
    Kind kind = Kind::other;
    long long channels = 0;  // subscribed: channels subscribed to so far
    std::string_view channel, payload;
};
Pushed read_pushed(const redisReply* r);

// A message on an instance's channel: "f\nGROUP\nRECEIVER\nTEXT", a message to deliver, or
// "t\nGROUP\nID", an id taken over elsewhere (`receiver` is the id then, `text` empty).
struct InboxMessage {
    char kind = 0;
    std::string_view group, receiver, text;
};
std::optional<InboxMessage> read_inbox(std::string_view m);

}  // namespace tarvo::server::replies
