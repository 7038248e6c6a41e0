/*
 * Checks signaling messages against their JSON text: ClientMsg::to_json writes compact objects,
 * and ServerMsg::from_json reads objects tagged by "t" as well as arrays whose first element is
 * the tag and the rest the fields in order. Most tests are tables of text paired with the expected
 * message or error text; error_of turns either outcome into one string, so an unexpected success
 * fails with the message shown. Errors in the text itself carry a line and column, errors in field
 * values do not. PrintTo makes gtest print messages through debug_string, whose text masks ICE
 * credentials.
 */
#include "zarvo_core/protocol.hpp"

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zarvo_core::protocol {
// Failure messages show messages by their debug text.
void PrintTo(const ServerMsg& msg, std::ostream* os) { *os << debug_string(msg); }
}  // namespace zarvo_core::protocol

namespace {

using zarvo_core::json::to_string;
using zarvo_core::ice::IceServer;
using zarvo_core::ice::IceServers;
using zarvo_core::id::PeerId;
using zarvo_core::id::Role;
using zarvo_core::id::RoomCode;
using zarvo_core::protocol::ClientMsg;
using zarvo_core::protocol::MediaState;
using zarvo_core::protocol::PeerInfo;
using zarvo_core::protocol::ServerMsg;

// value() throws on a code RoomCode::parse rejects, so only accepted codes belong here.
RoomCode room(std::string_view text) { return RoomCode::parse(text).value(); }

// A text that parses becomes "parsed: " plus its debug text, so an expected error that did not
// come fails with a readable result.
std::string error_of(std::string_view text) {
  const auto msg = ServerMsg::from_json(text);
  if (msg) return "parsed: " + debug_string(*msg);
  return to_string(msg.error());
}

// ---- writing ----------------------------------------------------------------

TEST(ClientMsgToJson, CompactObjectTagFirst) {
  struct Case {
    ClientMsg msg;
    std::string json;
  };
  // The tag comes first and fields follow in a fixed order with no spaces; an Ice field that is
  // nullopt is left out, while an empty sdp_mid is still written, and the largest u32 is written
  // in full.
  const Case cases[] = {
      {ClientMsg::Hello{"host", Role::Host, 1}, R"({"t":"hello","name":"host","role":"host","v":1})"},
      {ClientMsg::Hello{"g", Role::Guest, 4294967295u}, R"({"t":"hello","name":"g","role":"guest","v":4294967295})"},
      {ClientMsg::Offer{PeerId{"p2"}, "v=0\r\n"}, R"({"t":"offer","to":"p2","sdp":"v=0\r\n"})"},
      {ClientMsg::Answer{PeerId{"p2"}, "v=0"}, R"({"t":"answer","to":"p2","sdp":"v=0"})"},
      {ClientMsg::Ice{PeerId{"p2"}, "candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host", "0", 0},
       R"({"t":"ice","to":"p2","candidate":"candidate:1 1 udp 2130706431 192.0.2.10 50000 typ host","sdp_mid":"0","sdp_mline_index":0})"},
      {ClientMsg::Ice{PeerId{"p2"}, "c", std::nullopt, std::nullopt}, R"({"t":"ice","to":"p2","candidate":"c"})"},
      {ClientMsg::Ice{PeerId{"p2"}, "c", std::nullopt, 65535},
       R"({"t":"ice","to":"p2","candidate":"c","sdp_mline_index":65535})"},
      {ClientMsg::Ice{PeerId{"p2"}, "c", "", std::nullopt}, R"({"t":"ice","to":"p2","candidate":"c","sdp_mid":""})"},
      {ClientMsg::Media{MediaState{true, false, true}}, R"({"t":"media","screen":true,"camera":false,"mic":true})"},
      {ClientMsg::Chat{"hi"}, R"({"t":"chat","text":"hi"})"},
      {ClientMsg::Bye{}, R"({"t":"bye"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.msg.to_json(), c.json);
  }
}

TEST(ClientMsgToJson, MinimalEscapingThatReadersAccept) {
  struct Case {
    std::string name;
    std::string json;  // the name as written
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"l1\nl2", R"("l1\nl2")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\b\f\r\t", R"("\b\f\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f caf\u00E9 \u2192 \U0001F600", "\"\x7f caf\u00E9 \u2192 \U0001F600\""},
  };
  for (const auto& c : cases) {
    const std::string json = ClientMsg{ClientMsg::Hello{c.name, Role::Host, 1}}.to_json();
    EXPECT_EQ(json, R"({"t":"hello","name":)" + c.json + R"(,"role":"host","v":1})");
    // Parsing with nlohmann::json, an independent reader, shows each escape decodes back to the
    // exact name.
    const auto back = nlohmann::json::parse(json);
    EXPECT_EQ(back.at("name").get<std::string>(), c.name);
  }
}

// ---- reading: messages --------------------------------------------------------

TEST(ServerMsgFromJson, ReadsEveryVariantInBothForms) {
  // ana has no media flags, which matches both her object form without "media" and her
  // three-element array form.
  const PeerInfo ana{PeerId{"p2"}, "ana", Role::Guest, {}};
  struct Case {
    std::string json;
    ServerMsg msg;
  };
  // A role may be a string or a map with one key whose value is null or an empty object; "k7m-2qx"
  // reads as room K7M2QX; in array form trailing optional fields may be left off; unknown keys
  // such as "extra" are skipped and the tag may stand anywhere.
  const Case cases[] = {
      {R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[{"id":"p2","name":"ana","role":"guest"}],"ice":{"ice_servers":[{"urls":["stun:192.0.2.1:3478"]}]}})",
       ServerMsg::Welcome{PeerId{"p1"}, room("K7M2QX"), Role::Host, {ana},
                          IceServers{{IceServer{{"stun:192.0.2.1:3478"}, std::nullopt, std::nullopt}}}}},
      {R"(["welcome","p1","k7m-2qx",{"guest":null},[["p2","ana","guest"]],[[[["turn:192.0.2.1"],"u","c"]]]])",
       ServerMsg::Welcome{PeerId{"p1"}, room("K7M2QX"), Role::Guest, {ana},
                          IceServers{{IceServer{{"turn:192.0.2.1"}, "u", "c"}}}}},
      {R"({"t":"peer_joined","peer":{"id":"p3","name":"bo","role":{"host":{}},"media":{"screen":true,"camera":false,"mic":true}}})",
       ServerMsg::PeerJoined{PeerInfo{PeerId{"p3"}, "bo", Role::Host, {true, false, true}}}},
      {R"(["peer_joined",["p3","bo","host",[false,true,false]]])",
       ServerMsg::PeerJoined{PeerInfo{PeerId{"p3"}, "bo", Role::Host, {false, true, false}}}},
      {R"({"t":"peer_left","peer_id":"p2"})", ServerMsg::PeerLeft{PeerId{"p2"}}},
      {R"(["peer_left","p2"])", ServerMsg::PeerLeft{PeerId{"p2"}}},
      {R"({"t":"offer","from":"p2","sdp":"v=0\r\n"})", ServerMsg::Offer{PeerId{"p2"}, "v=0\r\n"}},
      {R"(["offer","p2","v=0"])", ServerMsg::Offer{PeerId{"p2"}, "v=0"}},
      {R"({"t":"answer","from":"p2","sdp":"v=0"})", ServerMsg::Answer{PeerId{"p2"}, "v=0"}},
      {R"({"t":"ice","from":"p2","candidate":"c","sdp_mid":"0","sdp_mline_index":0})",
       ServerMsg::Ice{PeerId{"p2"}, "c", "0", 0}},
      {R"({"t":"ice","from":"p2","candidate":"c","sdp_mid":null,"sdp_mline_index":65535})",
       ServerMsg::Ice{PeerId{"p2"}, "c", std::nullopt, 65535}},
      {R"({"t":"ice","from":"p2","candidate":"c","sdp_mline_index":null})",
       ServerMsg::Ice{PeerId{"p2"}, "c", std::nullopt, std::nullopt}},
      {R"(["ice","p2","c"])", ServerMsg::Ice{PeerId{"p2"}, "c", std::nullopt, std::nullopt}},
      {R"(["ice","p2","c","audio"])", ServerMsg::Ice{PeerId{"p2"}, "c", "audio", std::nullopt}},
      {R"(["ice","p2","c",null,7])", ServerMsg::Ice{PeerId{"p2"}, "c", std::nullopt, 7}},
      {R"({"from":"p2","t":"media","screen":false,"camera":true,"mic":true,"extra":[1,2]})",
       ServerMsg::Media{PeerId{"p2"}, {false, true, true}}},
      {R"({"t":"chat","from":"p2","name":"ana","text":"oi"})", ServerMsg::Chat{PeerId{"p2"}, "ana", "oi"}},
      {R"(["chat","p2","ana","oi"])", ServerMsg::Chat{PeerId{"p2"}, "ana", "oi"}},
      {R"({"t":"error","message":"room full"})", ServerMsg::Error{"room full"}},
      {R"(["error","room full"])", ServerMsg::Error{"room full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto msg = ServerMsg::from_json(c.json);
    ASSERT_TRUE(msg.has_value()) << to_string(msg.error());
    EXPECT_EQ(*msg, c.msg);
  }
}

TEST(ServerMsgFromJson, SameMessageWhateverTheLayout) {
  const ServerMsg offer = ServerMsg::Offer{PeerId{"p2"}, "v=0"};
  // White space, key order and unknown keys change nothing here, even keys that repeat or that
  // belong to other variants with values of other types.
  const std::string texts[] = {
      R"({"t":"offer","from":"p2","sdp":"v=0"})",
      R"({"from":"p2","sdp":"v=0","t":"offer"})",                      // tag last
      R"({"sdp":"v=0","t":"offer","from":"p2"})",                      // tag between
      " \t\r\n{ \"t\" : \"offer\" ,\n \"from\":\"p2\",\"sdp\":\"v=0\" } \n",
      R"({"t":"offer","from":"p2","sdp":"v=0","x":null,"y":{"a":[1,{"b":-2.5e-3}]},"z":"\ud83d\ude00"})",
      R"({"t":"offer","from":"p2","sdp":"v=0","to":5,"candidate":[],"message":{}})",  // other variants' keys
      R"({"\u0074":"off\u0065r","fr\u006fm":"p2","sdp":"v=0"})",    // escaped keys and tag
      R"({"t":"offer","from":"p2","sdp":"v=0","dup":1,"dup":2})",      // unknown keys may repeat
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto msg = ServerMsg::from_json(text);
    ASSERT_TRUE(msg.has_value()) << to_string(msg.error());
    EXPECT_EQ(*msg, offer);
  }
}

TEST(ServerMsgFromJson, DecodesStringsExactly) {
  struct Case {
    std::string json_text;  // the body of a JSON string
    std::string value;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\u00E9\u20AC"},
      {R"(\ud83d\ude00)", "\U0001F600"},
      {R"(\u0000)", std::string("\0", 1)},
      {"caf\u00E9 \x7f", "caf\u00E9 \x7f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json_text);
    // Each body becomes the message of an error object.
    const auto msg = ServerMsg::from_json(R"({"t":"error","message":")" + c.json_text + "\"}");
    ASSERT_TRUE(msg.has_value()) << to_string(msg.error());
    EXPECT_EQ(std::get<ServerMsg::Error>(*msg).message, c.value);
  }
}

TEST(ServerMsgFromJson, MissingMediaMeansNoFlags) {
  const auto msg = ServerMsg::from_json(R"({"t":"peer_joined","peer":{"id":"p2","name":"ana","role":"guest"}})");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<ServerMsg::PeerJoined>(*msg).peer.media, (MediaState{false, false, false}));
}

// ---- reading: errors -----------------------------------------------------------

struct ErrorCase {
  std::string json;
  std::string error;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.json), c.error) << c.json;
  }
}

// An unknown tag's error lists every accepted tag, in this order.
const std::string EXPECTED_TAGS =
    "one of `welcome`, `peer_joined`, `peer_left`, `offer`, `answer`, `ice`, `media`, `chat`, `error`";

TEST(ServerMsgFromJson, TextAndTagErrorsCarryAPosition) {
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {R"({"t":"bye"})", "unknown variant `bye`, expected " + EXPECTED_TAGS + " at line 1 column 10"},
      {R"({"t":"Offer"})", "unknown variant `Offer`, expected " + EXPECTED_TAGS + " at line 1 column 12"},
      {"{\n  \"t\": \"bye\"\n}", "unknown variant `bye`, expected " + EXPECTED_TAGS + " at line 2 column 12"},
      {R"({"t":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 9"},
      {R"({"t":["offer"]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      {R"({"t":{}})", "invalid type: map, expected variant identifier at line 1 column 5"},
      {R"([1,"p2"])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"t":"chat","t":"chat","from":"a","name":"b","text":"c"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":"chat","t" :"chat"})", "duplicate field `t` at line 1 column 16"},
      {R"({"from":"p2"})", "missing field `t` at line 1 column 13"},
      {"{}", "missing field `t` at line 1 column 2"},
      {"[]", "missing field `t` at line 1 column 2"},
      {"[ \n ]", "missing field `t` at line 2 column 2"},
      {R"("offer")", "invalid type: string \"offer\", expected internally tagged enum ServerMsg at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ServerMsg at line 1 column 2"},
      {"-1.5", "invalid type: floating point `-1.5`, expected internally tagged enum ServerMsg at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum ServerMsg at line 1 column 5"},
      {"null", "invalid type: null, expected internally tagged enum ServerMsg at line 1 column 4"},
      {R"({"t":"error","message":"x"} {})", "trailing characters at line 1 column 29"},
      {"{\"t\":\"error\",\"message\":\"x\"}\n\n  x", "trailing characters at line 3 column 3"},
      {R"(["error","x"]])", "trailing characters at line 1 column 14"},
  });
}

TEST(ServerMsgFromJson, SyntaxErrors) {
  expect_errors({
      {R"({"t":"error",})", "trailing comma at line 1 column 14"},
      {R"(["error","x",])", "trailing comma at line 1 column 14"},
      {R"({"t" "error"})", "expected `:` at line 1 column 6"},
      {R"({"t":"error" "message":"x"})", "expected `,` or `}` at line 1 column 14"},
      {R"(["error" "x"])", "expected `,` or `]` at line 1 column 10"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({,"t":"error"})", "key must be a string at line 1 column 2"},
      {R"({"t":"error","x":})", "expected value at line 1 column 18"},
      {R"({"t":"error","x":'a'})", "expected value at line 1 column 18"},
      {R"({"t":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"t":"error",)", "EOF while parsing a value at line 1 column 13"},
      {R"({"t":"error")", "EOF while parsing an object at line 1 column 12"},
      {R"({"t")", "EOF while parsing an object at line 1 column 4"},
      {R"(["error","x")", "EOF while parsing a list at line 1 column 12"},
      {R"(["error",)", "EOF while parsing a value at line 1 column 9"},
      {R"({"t":"error","message":"x)", "EOF while parsing a string at line 1 column 25"},
      {R"({"t":"error","message":"x\)", "EOF while parsing a string at line 1 column 26"},
      {R"({"t":"error","x":tru})", "expected ident at line 1 column 21"},
      {R"({"t":"error","x":nul)", "EOF while parsing a value at line 1 column 20"},
      {R"({"t":"error","x":01})", "invalid number at line 1 column 19"},
      {R"({"t":"error","x":-})", "invalid number at line 1 column 19"},
      {R"({"t":"error","x":-)", "EOF while parsing a value at line 1 column 18"},
      {R"({"t":"error","x":1.})", "invalid number at line 1 column 20"},
      {R"({"t":"error","x":1.)", "EOF while parsing a value at line 1 column 19"},
      {R"({"t":"error","x":1e})", "invalid number at line 1 column 20"},
      {R"({"t":"error","x":1e+)", "EOF while parsing a value at line 1 column 20"},
      {R"({"t":"error","x":+1})", "expected value at line 1 column 18"},
      {R"({"t":"error","x":1e999})", "number out of range at line 1 column 22"},
      {R"({"t":"error","x":-1e999})", "number out of range at line 1 column 23"},
      {R"({"t":"error","x":"\q"})", "invalid escape at line 1 column 20"},
      {R"({"t":"error","x":"\u12G4"})", "invalid escape at line 1 column 23"},
      {R"({"t":"error","x":"\u12)", "EOF while parsing a string at line 1 column 22"},
      {R"({"t":"error","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"t":"error","x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 30"},
      {R"({"t":"error","x":"\ud800x"})", "unexpected end of hex escape at line 1 column 25"},
      {R"({"t":"error","x":"\ud800\n"})", "unexpected end of hex escape at line 1 column 26"},
      {"{\"t\":\"error\",\"x\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
      {"{\"t\":\"error\",\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  });
}

TEST(ServerMsgFromJson, FieldErrorsCarryNoPosition) {
  // A known key seen twice is refused before its value is read, so "text":5 after "text" gives the
  // duplicate error, not a type error. sdp_mline_index takes integers from 0 to 65535: an integer
  // outside that is an invalid value, while any float, even 0.0, is an invalid type. Media has no
  // array form, and a MediaState array needs exactly three flags.
  expect_errors({
      {R"({"t":"offer","from":"p2","sdp":null})", "invalid type: null, expected a string"},
      {R"({"t":"offer","from":"p2"})", "missing field `sdp`"},
      {R"({"t":"offer","sdp":"v=0"})", "missing field `from`"},
      {R"({"t":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},  // read in key order
      {R"({"t":"offer","from":["p2"],"sdp":"v=0"})", "invalid type: sequence, expected a string"},
      {R"({"t":"chat","from":"a","name":"b","text":"c","text":"d"})", "duplicate field `text`"},
      {R"({"t":"chat","text":"c","text":5})", "duplicate field `text`"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":0.0})", "invalid type: floating point `0.0`, expected u16"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":"0"})", "invalid type: string \"0\", expected u16"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":true})", "invalid type: boolean `true`, expected u16"},
      {R"({"t":"ice","from":"a","candidate":"c","sdp_mid":0})", "invalid type: integer `0`, expected a string"},
      {R"({"t":"ice","from":"a"})", "missing field `candidate`"},
      {R"({"t":"media","screen":true,"camera":true,"mic":true})", "missing field `from`"},
      {R"({"t":"media","from":"a","screen":true,"mic":true})", "missing field `camera`"},
      {R"({"t":"media","from":"a","screen":true,"screen":true,"camera":true,"mic":true})", "duplicate field `screen`"},
      {R"({"t":"media","from":"a","from":"b","screen":true,"camera":true,"mic":true})", "duplicate field `from`"},
      {R"({"t":"media","screen":1,"from":"a","camera":true,"mic":true})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"media","state":{"screen":true,"camera":true,"mic":true},"from":"a"})", "missing field `screen`"},
      {R"(["media","a",true,true,true])", "invalid type: sequence, expected struct variant ServerMsg::Media"},
      {R"({"t":"peer_joined","peer":{"id":"p","name":"n","role":"guest","media":{"screen":true,"camera":true}}})", "missing field `mic`"},
      {R"({"t":"peer_joined","peer":{"id":"p","name":"n","role":"guest","media":null}})", "invalid type: null, expected struct MediaState"},
      {R"({"t":"peer_joined","peer":{"id":"p","name":"n","role":"guest","media":[true,true]}})", "invalid length 2, expected struct MediaState with 3 elements"},
      {R"({"t":"peer_joined","peer":"p"})", "invalid type: string \"p\", expected struct PeerInfo"},
      {R"({"t":"peer_joined","peer":{"id":"p","name":"n"}})", "missing field `role`"},
      {R"({"t":"peer_joined","peer":{"id":"p","id":"q","name":"n","role":"host"}})", "duplicate field `id`"},
      {R"({"t":"peer_joined"})", "missing field `peer`"},
      {R"({"t":"peer_left","peer_id":null})", "invalid type: null, expected a string"},
      {R"({"t":"error","message":{"text":"x"}})", "invalid type: map, expected a string"},
  });
}

TEST(ServerMsgFromJson, WelcomeFieldErrors) {
  // Builds a valid welcome with one field's text replaced; an empty replacement leaves the field
  // out, so welcome("room", "") has no room at all.
  const auto welcome = [](std::string_view field, std::string_view value) {
    std::string fields[][2] = {{"peer_id", R"("p1")"},
                               {"room", R"("K7M2QX")"},
                               {"role", R"("host")"},
                               {"peers", "[]"},
                               {"ice", R"({"ice_servers":[]})"}};
    std::string out = R"({"t":"welcome")";
    for (auto& [name, v] : fields) {
      if (name == field) v = value;
      if (!v.empty()) out += ",\"" + name + "\":" + v;
    }
    return out + "}";
  };
  // A role map must hold exactly one known key whose value is null or an empty object, and a role
  // in array form or null is refused. In array forms too few elements report the struct's full
  // count ("struct PeerInfo with 4 elements"), too many report "4 elements in sequence". The array
  // form of ice is one element holding the server list.
  expect_errors({
      {welcome("room", R"("K7M2QU")"), "invalid room code"},
      {welcome("room", R"("K7M2Q")"), "invalid room code"},
      {welcome("room", "5"), "invalid type: integer `5`, expected a string"},
      {welcome("room", ""), "missing field `room`"},
      {welcome("role", R"("admin")"), "unknown variant `admin`, expected `host` or `guest`"},
      {welcome("role", R"("Host")"), "unknown variant `Host`, expected `host` or `guest`"},
      {welcome("role", "{}"), "invalid value: map, expected map with a single key"},
      {welcome("role", R"({"host":null,"guest":null})"), "invalid value: map, expected map with a single key"},
      {welcome("role", R"({"admin":null})"), "unknown variant `admin`, expected `host` or `guest`"},
      {welcome("role", R"({"host":1})"), "invalid type: integer `1`, expected unit"},
      {welcome("role", R"({"host":[]})"), "invalid type: sequence, expected unit"},
      {welcome("role", R"(["host"])"), "invalid type: sequence, expected string or map"},
      {welcome("role", "null"), "invalid type: null, expected string or map"},
      {welcome("peers", "{}"), "invalid type: map, expected a sequence"},
      {welcome("peers", R"([["p2","ana"]])"), "invalid length 2, expected struct PeerInfo with 4 elements"},
      {welcome("peers", R"([["p2","ana","guest",[false,false,false],1]])"), "invalid length 5, expected 4 elements in sequence"},
      {welcome("ice", "{}"), "missing field `ice_servers`"},
      {welcome("ice", R"({"ice_servers":null})"), "invalid type: null, expected a sequence"},
      {welcome("ice", R"({"ice_servers":[{"urls":"stun:192.0.2.1"}]})"), "invalid type: string \"stun:192.0.2.1\", expected a sequence"},
      {welcome("ice", R"({"ice_servers":[{"username":"u"}]})"), "missing field `urls`"},
      {welcome("ice", R"({"ice_servers":[{"urls":[],"urls":[]}]})"), "duplicate field `urls`"},
      {welcome("ice", R"({"ice_servers":[{"urls":[1]}]})"), "invalid type: integer `1`, expected a string"},
      {welcome("ice", R"({"ice_servers":[[]]})"), "invalid length 0, expected struct IceServer with 3 elements"},
      {welcome("ice", R"({"ice_servers":[[[],"u","c","x"]]})"), "invalid length 4, expected 3 elements in sequence"},
      {welcome("ice", R"([])"), "invalid length 0, expected struct IceServers with 1 element"},
      {welcome("ice", R"([[],[]])"), "invalid length 2, expected 1 element in sequence"},
      {welcome("ice", R"("stun")"), "invalid type: string \"stun\", expected struct IceServers"},
  });
}

TEST(ServerMsgFromJson, IceServerOptionalFields) {
  struct Case {
    std::string entry;
    IceServer server;
  };
  // A null username reads like a missing one, unknown keys are skipped and urls may be empty; the
  // array form takes one to three elements in the order urls, username, credential.
  const Case cases[] = {
      {R"({"urls":["turn:x"],"username":null})", IceServer{{"turn:x"}, std::nullopt, std::nullopt}},
      {R"({"urls":["turn:x"],"username":"u","credential":"c","extra":1})", IceServer{{"turn:x"}, "u", "c"}},
      {R"({"urls":[]})", IceServer{{}, std::nullopt, std::nullopt}},
      {R"([["turn:x"]])", IceServer{{"turn:x"}, std::nullopt, std::nullopt}},
      {R"([["turn:x"],"u"])", IceServer{{"turn:x"}, "u", std::nullopt}},
      {R"([["turn:x"],null,"c"])", IceServer{{"turn:x"}, std::nullopt, "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto msg = ServerMsg::from_json(
        R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[)" + c.entry +
        "]}}");
    ASSERT_TRUE(msg.has_value()) << to_string(msg.error());
    EXPECT_EQ(std::get<ServerMsg::Welcome>(*msg).ice, IceServers{{c.server}});
  }
  const auto empty =
      ServerMsg::from_json(R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[]}})");
  ASSERT_TRUE(empty.has_value());
  // An empty server list is accepted too.
  EXPECT_TRUE(std::get<ServerMsg::Welcome>(*empty).ice.ice_servers.empty());
}

TEST(ServerMsgFromJson, SequenceLengths) {
  // Lengths count only the fields after the tag, so ["peer_left"] has length 0.
  expect_errors({
      {R"(["peer_left"])", "invalid length 0, expected struct variant ServerMsg::PeerLeft with 1 element"},
      {R"(["peer_left","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["offer","a"])", "invalid length 1, expected struct variant ServerMsg::Offer with 2 elements"},
      {R"(["answer","a","s","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["ice","a"])", "invalid length 1, expected struct variant ServerMsg::Ice with 4 elements"},
      {R"(["ice","a","c",null,null,null])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["chat","a","b"])", "invalid length 2, expected struct variant ServerMsg::Chat with 3 elements"},
      {R"(["error"])", "invalid length 0, expected struct variant ServerMsg::Error with 1 element"},
      {R"(["welcome","p1","K7M2QX","host",[]])", "invalid length 4, expected struct variant ServerMsg::Welcome with 5 elements"},
      {R"(["peer_joined",[]])", "invalid length 0, expected struct PeerInfo with 4 elements"},
      {R"(["offer",1])", "invalid type: integer `1`, expected a string"},  // elements are read before the count is checked
  });
}

TEST(ServerMsgFromJson, FoundValuesInTheReadersWords) {
  struct Case {
    std::string value;
    std::string found;
  };
  const Case cases[] = {
      {"1.5", "floating point `1.5`"},
      {"-0", "floating point `-0.0`"},
      {"1.0", "floating point `1.0`"},
      {"1e2", "floating point `100.0`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"1e16", "floating point `1e16`"},
      {"123456789012345678.0", "floating point `1.2345678901234568e17`"},
      {"0.0001", "floating point `0.0001`"},
      {"0.00001", "floating point `0.00001`"},
      {"0.000001", "floating point `1e-6`"},
      {"2.5e-7", "floating point `2.5e-7`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"false", "boolean `false`"},
      {"{}", "map"},
      {"[]", "sequence"},
      {R"("a\"b\n\u0007")", R"(string "a\"b\n\u{7}")"},
  };
  for (const auto& c : cases) {
    // An integer fails u16 on its value, anything else on its type, which changes how the message
    // starts.
    const std::string expected = c.found.starts_with("integer") ? "invalid value: " + c.found + ", expected u16"
                                                                   : "invalid type: " + c.found + ", expected u16";
    EXPECT_EQ(error_of(R"({"t":"ice","from":"a","candidate":"c","sdp_mline_index":)" + c.value + "}"), expected)
        << c.value;
  }
}

// ---- nesting -----------------------------------------------------------------

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ServerMsgFromJson, NestingLimitIs127Levels) {
  const std::string head = R"({"t":"error","message":"m","x":)";
  // The top-level object is the first level.
  const auto ok = ServerMsg::from_json(head + nested(126) + "}");
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(*ok, ServerMsg{ServerMsg::Error{"m"}});

  // head is 31 characters, so this is column 158.
  const std::size_t column = head.size() + 127;  // the 128th opening bracket
  EXPECT_EQ(error_of(head + nested(127) + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(column));
  // An unclosed run of brackets stops at the same column: the limit is reached long before the
  // text ends.
  EXPECT_EQ(error_of(head + std::string(100000, '[')),
            "recursion limit exceeded at line 1 column " + std::to_string(column));
  // The second { stands where a key must be, so the syntax error at column 33 comes before any
  // depth limit.
  EXPECT_EQ(error_of(head + std::string(100000, '{')), "key must be a string at line 1 column " +
                                                           std::to_string(head.size() + 2));
  std::string objects = head;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // Each {"a": is five characters and the top object is level 1, so the 127th nested object, at
  // column 31 + 630 + 1 = 662, would open level 128.
  EXPECT_EQ(error_of(objects), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 5 * 126 + 1));

  // Sequence form: the top-level array is the first level too. At 127 levels
  // the text reads and only the fields fail.
  EXPECT_EQ(error_of(R"(["error","m",)" + nested(126) + "]"), "invalid length 2, expected 1 element in sequence");
  // ["error","m", is 13 characters.
  EXPECT_EQ(error_of(R"(["error","m",)" + nested(127) + "]"),
            "recursion limit exceeded at line 1 column " + std::to_string(13 + 127));
  // A tag that is an array is a type error, not a descent.
  EXPECT_EQ(error_of(std::string(100000, '[')), "invalid type: sequence, expected variant identifier at line 1 column 1");
}

// ---- debug texts ---------------------------------------------------------------

TEST(ServerMsgDebug, RecordTexts) {
  struct Case {
    ServerMsg msg;
    std::string debug;
  };
  // Debug texts name every field, quote and escape strings, and show a credential as Some(***).
  const Case cases[] = {
      {ServerMsg::Media{PeerId{"p2"}, {false, true, true}},
       R"(Media { from: PeerId("p2"), state: MediaState { screen: false, camera: true, mic: true } })"},
      {ServerMsg::Welcome{PeerId{"p1"}, room("K7M2QX"), Role::Host,
                          {PeerInfo{PeerId{"p2"}, "ana", Role::Guest, {}}},
                          IceServers{{IceServer{{"stun:a", "turn:b"}, "user", "hunter2"}}}},
       R"(Welcome { peer_id: PeerId("p1"), room: RoomCode("K7M2QX"), role: Host, peers: [PeerInfo { id: PeerId("p2"), name: "ana", role: Guest, media: MediaState { screen: false, camera: false, mic: false } }], ice: IceServers { ice_servers: [IceServer { urls: ["stun:a", "turn:b"], username: Some("user"), credential: Some(***) }] } })"},
      {ServerMsg::Welcome{PeerId{"p1"}, room("K7M2QX"), Role::Guest, {}, {}},
       R"(Welcome { peer_id: PeerId("p1"), room: RoomCode("K7M2QX"), role: Guest, peers: [], ice: IceServers { ice_servers: [] } })"},
      {ServerMsg::PeerJoined{PeerInfo{PeerId{"p3"}, "b\"o", Role::Host, {true, false, false}}},
       R"(PeerJoined { peer: PeerInfo { id: PeerId("p3"), name: "b\"o", role: Host, media: MediaState { screen: true, camera: false, mic: false } } })"},
      {ServerMsg::PeerLeft{PeerId{"p2"}}, R"(PeerLeft { peer_id: PeerId("p2") })"},
      {ServerMsg::Offer{PeerId{"p2"}, "v=0\r\n"}, R"(Offer { from: PeerId("p2"), sdp: "v=0\r\n" })"},
      {ServerMsg::Answer{PeerId{"p2"}, "v=0"}, R"(Answer { from: PeerId("p2"), sdp: "v=0" })"},
      {ServerMsg::Ice{PeerId{"p2"}, "c", "0", 1},
       R"(Ice { from: PeerId("p2"), candidate: "c", sdp_mid: Some("0"), sdp_mline_index: Some(1) })"},
      {ServerMsg::Ice{PeerId{"p2"}, "c", std::nullopt, std::nullopt},
       R"(Ice { from: PeerId("p2"), candidate: "c", sdp_mid: None, sdp_mline_index: None })"},
      {ServerMsg::Chat{PeerId{"p2"}, "ana", "oi\n"}, R"(Chat { from: PeerId("p2"), name: "ana", text: "oi\n" })"},
      {ServerMsg::Error{"bad signaling json: x"}, R"(Error { message: "bad signaling json: x" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.msg), c.debug);
  }
  EXPECT_EQ(debug_string(MediaState{true, true, false}), "MediaState { screen: true, camera: true, mic: false }");
  EXPECT_EQ(debug_string(PeerInfo{PeerId{"x"}, "", Role::Guest, {}}),
            R"(PeerInfo { id: PeerId("x"), name: "", role: Guest, media: MediaState { screen: false, camera: false, mic: false } })");
}

// The credential is kept intact in the value; only the debug text masks it.
TEST(ServerMsgDebug, ReadCredentialNeverShows) {
  const auto msg = ServerMsg::from_json(
      R"({"t":"welcome","peer_id":"p1","room":"K7M2QX","role":"host","peers":[],"ice":{"ice_servers":[)"
      R"({"urls":["turn:192.0.2.1:3478"],"username":"1700000000:zarvo","credential":"Zm9vYmFyYmF6cXV4"}]}})");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(std::get<ServerMsg::Welcome>(*msg).ice.ice_servers.at(0).credential, "Zm3aZwCmGyC1sXT7");
  const std::string text = debug_string(*msg);
  EXPECT_EQ(text.find("Zm3aZwCmGyC1sXT7"), std::string::npos) << text;
  EXPECT_NE(text.find("credential: Some(***)"), std::string::npos) << text;
}

}  // namespace
