/*
 * Tests the firebase_core plugin's message codec and its host channels, first by exact bytes and
 * round trips, then by calls through a fake messenger. A channel call encodes its argument list,
 * runs the handler the plugin installed under that channel name, and decodes the reply: a
 * one-element list for success, three elements for an error. The fixture builds a fresh messenger
 * and plugin for each test, so the list of apps starts empty and a test's calls build on one
 * another in order. The last test registers the plugin with a real engine instead and reads the
 * trace file which that registration writes.
 */
#include <windows.h>
#include <flutter/binary_messenger.h>
#include <flutter/standard_message_codec.h>
#include <flutter_windows.h>
#include <gtest/gtest.h>

#include <any>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "firebase_core/firebase_core_messages.h"
#include "firebase_core/firebase_core_plugin.h"
#include "firebase_core/firebase_core_plugin_c_api.h"

namespace {

using firebase_core::FirebaseCoreCodec;
using firebase_core::FirebaseCorePlugin;
using firebase_core::PigeonFirebaseOptions;
using firebase_core::PigeonInitializeResponse;
using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Has to stay above the channel names: globals of one source file are initialized in the order of
// their definition, and the names below are built from this string.
const std::string kPrefix = "dev.flutter.pigeon.firebase_core_platform_interface.";
const std::string kInitializeCore = kPrefix + "FirebaseCoreHostApi.initializeCore";
const std::string kInitializeApp = kPrefix + "FirebaseCoreHostApi.initializeApp";
const std::string kOptionsFromResource = kPrefix + "FirebaseCoreHostApi.optionsFromResource";
const std::string kSetDataCollection = kPrefix + "FirebaseAppHostApi.setAutomaticDataCollectionEnabled";
const std::string kSetResourceManagement = kPrefix + "FirebaseAppHostApi.setAutomaticResourceManagementEnabled";
const std::string kDelete = kPrefix + "FirebaseAppHostApi.delete";

// Fills the four required strings and leaves the optional ones unset. The project is worked into
// three of the four, so options of different apps compare unequal: "two" gives "key-two",
// "1:42:windows:two" and project id "two".
PigeonFirebaseOptions Options(const std::string& project) {
  PigeonFirebaseOptions options;
  options.api_key = "key-" + project;
  options.app_id = "1:42:windows:" + project;
  options.messaging_sender_id = "42";
  options.project_id = project;
  return options;
}

// Sets the four optional strings as well, so that no field is left null and a dropped or swapped
// one shows up in a comparison.
PigeonFirebaseOptions FullOptions() {
  PigeonFirebaseOptions options = Options("full");
  options.auth_domain = "full.example.com";
  options.database_url = "https://full.example.com/db";
  options.storage_bucket = "full.appspot.com";
  options.measurement_id = "G-123";
  return options;
}

// Takes a std::any, so a plain options or response struct converts on the way in. The exact type
// stored here is the one CustomAs must ask for later.
EncodableValue Custom(const std::any& value) { return EncodableValue(CustomEncodableValue(value)); }

// Copies the encoded bytes out of the codec's result, so callers own them and may cut or extend
// them to make malformed input.
Bytes Encode(const EncodableValue& value) { return *FirebaseCoreCodec().EncodeMessage(value); }

// |type| followed by |fields| in the plain standard encoding: a custom value built by hand.
Bytes Tagged(uint8_t type, const EncodableList& fields) {
  // No length stands between the type byte and the list: eight fields under type 129 start with
  // 129, 12, 8. The fields are not checked here, which lets the tests build values the real
  // encoder would not produce.
  Bytes bytes = {type};
  const Bytes list = Encode(EncodableValue(fields));
  bytes.insert(bytes.end(), list.begin(), list.end());
  return bytes;
}

// Gives nullptr both for a value that is not custom and for a custom one of another type, because
// the pointer form of any_cast does not throw. The pointer reaches into the passed value, so that
// value must outlive it.
template <typename T>
const T* CustomAs(const EncodableValue& value) {
  const auto* custom = std::get_if<CustomEncodableValue>(&value);
  return custom != nullptr ? std::any_cast<T>(&static_cast<const std::any&>(*custom)) : nullptr;
}

// --- the serializer -----------------------------------------------------------------------------

TEST(PigeonInternalCodecSerializer, WireFormatOfBothTypes) {
  // One optional string is set, storage_bucket, so its position on the wire is pinned between
  // nulls instead of being hidden by a run of equal bytes.
  PigeonFirebaseOptions options;
  options.api_key = "a";
  options.app_id = "b";
  options.messaging_sender_id = "c";
  options.project_id = "d";
  options.storage_bucket = "e";
  // Type byte 129, then a list (12) of 8 fields. A string is 7, its length and its characters, so
  // "a" becomes 7, 1, 'a', while an unset optional is a single 0 that keeps its place. The two
  // zeros after 'd' therefore put 'e' in the seventh field.
  const Bytes options_bytes = {129, 12, 8, 7, 1, 'a', 7, 1, 'b', 7, 1, 'c', 7, 1, 'd', 0, 0, 7, 1, 'e', 0};
  EXPECT_EQ(Encode(Custom(options)), options_bytes);

  PigeonInitializeResponse response{"n", options, true, EncodableMap{{EncodableValue("k"), EncodableValue(1)}}};
  Bytes response_bytes = {130, 12, 4, 7, 1, 'n'};
  // The nested options carry their own type byte 129, so the bytes checked above appear here
  // unchanged as the second of the four fields.
  response_bytes.insert(response_bytes.end(), options_bytes.begin(), options_bytes.end());
  // The flag true is 1. The map is 13 with one entry, the string "k" and the 32-bit integer 1,
  // whose four bytes come lowest first.
  response_bytes.insert(response_bytes.end(), {1, 13, 1, 7, 1, 'k', 3, 1, 0, 0, 0});
  EXPECT_EQ(Encode(Custom(response)), response_bytes);
}

TEST(PigeonInternalCodecSerializer, RoundTrips) {
  // The constants may hold any standard value, so this mixes nesting, an integer too large for 32
  // bits, a double, raw bytes, a key that is not a string and a null value.
  const EncodableMap constants = {
      {EncodableValue("nested"), EncodableValue(EncodableList{EncodableValue(int64_t{1} << 40), EncodableValue(2.5),
                                                              EncodableValue(Bytes{0, 255})})},
      {EncodableValue(7), EncodableValue()},
  };
  // Between them the rows cover the flag in its three states (unset, true, false), optional
  // strings both set and unset, and empty text in the name and the project id.
  const PigeonInitializeResponse responses[] = {
      {"[DEFAULT]", Options("p"), std::nullopt, {}},
      {"second", FullOptions(), true, constants},
      {"", Options(""), false, {}},
  };
  for (const PigeonInitializeResponse& response : responses) {
    std::unique_ptr<EncodableValue> decoded = FirebaseCoreCodec().DecodeMessage(Encode(Custom(response)));
    ASSERT_TRUE(decoded) << response.name;
    const auto* back = CustomAs<PigeonInitializeResponse>(*decoded);
    ASSERT_NE(back, nullptr) << response.name;
    EXPECT_TRUE(*back == response) << response.name;

    // The options must also survive as a message of their own, not just as a field inside a
    // response.
    decoded = FirebaseCoreCodec().DecodeMessage(Encode(Custom(response.options)));
    ASSERT_TRUE(decoded) << response.name;
    ASSERT_NE(CustomAs<PigeonFirebaseOptions>(*decoded), nullptr) << response.name;
    EXPECT_TRUE(*CustomAs<PigeonFirebaseOptions>(*decoded) == response.options) << response.name;
  }

  // Inside standard containers, beside standard values.
  const EncodableValue mixed(EncodableList{EncodableValue("x"), Custom(FullOptions()),
                                           EncodableValue(EncodableMap{{EncodableValue("r"), Custom(responses[1])}})});
  // Encoding the decoded value again and comparing bytes also covers the response inside the map,
  // which the checks below do not unwrap.
  const Bytes bytes = Encode(mixed);
  std::unique_ptr<EncodableValue> decoded = FirebaseCoreCodec().DecodeMessage(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Encode(*decoded), bytes);
  const auto& list = std::get<EncodableList>(*decoded);
  ASSERT_EQ(list.size(), 3u);
  ASSERT_NE(CustomAs<PigeonFirebaseOptions>(list[1]), nullptr);
  EXPECT_TRUE(*CustomAs<PigeonFirebaseOptions>(list[1]) == FullOptions());
}

TEST(PigeonInternalCodecSerializer, ValuesThatDoNotFitTheirTypeAreUndecodable) {
  const EncodableValue s("s");
  const EncodableValue null;
  // The smallest valid options: four required strings, then four optional fields as null. The
  // lists derived from it each change one thing, index 3 being the last required field and index 6
  // an optional one.
  const EncodableList good_options = {s, s, s, s, null, null, null, null};
  EncodableList options_bad_required = good_options;
  options_bad_required[3] = EncodableValue(4);
  EncodableList options_bad_optional = good_options;
  options_bad_optional[6] = EncodableValue(true);
  const EncodableList options_short(good_options.begin(), good_options.end() - 1);
  EncodableList options_long = good_options;
  options_long.push_back(null);
  // A real custom value, so that nesting it in a response adds its type byte. The plain list
  // good_options in the first response case lacks that byte and has to be refused.
  const EncodableValue options = Custom(Options("p"));
  // The list still announces eight fields but the byte of the last one is gone, so the reader runs
  // out of data. That differs from the seven-field case, whose count matches its contents.
  Bytes truncated = Tagged(129, good_options);
  truncated.pop_back();

  // The type bytes 128 and 131 lie directly beside the two known ones, 129 and 130. The 131 case
  // carries a well-formed empty list, so its type is the one thing left to refuse.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"options as a string", {129, 7, 1, 's'}},
      {"options with a number for a required string", Tagged(129, options_bad_required)},
      {"options with a bool for an optional string", Tagged(129, options_bad_optional)},
      {"options with seven fields", Tagged(129, options_short)},
      {"options with nine fields", Tagged(129, options_long)},
      {"options cut short", truncated},
      {"response with plain fields for options", Tagged(130, {s, EncodableValue(good_options), null, EncodableMap{}})},
      {"response with a number for the flag", Tagged(130, {s, options, EncodableValue(1), EncodableMap{}})},
      {"response with a list for the constants", Tagged(130, {s, options, null, EncodableList{}})},
      {"response with a number for the name", Tagged(130, {EncodableValue(1), options, null, EncodableMap{}})},
      {"response with three fields", Tagged(130, {s, options, null})},
      {"type 128", {128, 0}},
      {"type 131", {131, 12, 0}},
      {"type 255", {255}},
  };
  // The same shapes with every field right decode, so each case above fails on its own fault.
  ASSERT_NE(FirebaseCoreCodec().DecodeMessage(Tagged(129, good_options)), nullptr);
  ASSERT_NE(FirebaseCoreCodec().DecodeMessage(Tagged(130, {s, options, null, EncodableMap{}})), nullptr);
  for (const auto& c : cases) {
    // A malformed message has to come back as a null pointer; a partly filled value or an
    // exception would fail the test.
    EXPECT_EQ(FirebaseCoreCodec().DecodeMessage(c.bytes), nullptr) << c.what;
  }
}

// --- the channels ------------------------------------------------------------------------------

class FakeMessenger : public flutter::BinaryMessenger {
 public:
  // Just counts, and drops the reply callback. The method is const in the interface, which is why
  // the counter is mutable.
  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override { ++sent; }

  // An empty handler means removal, so the map holds installed handlers alone and an empty map
  // shows that all were taken down. A second handler for a channel replaces the first.
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }

  std::set<std::string> Channels() const {
    std::set<std::string> channels;
    for (const auto& entry : handlers) channels.insert(entry.first);
    return channels;
  }

  std::map<std::string, flutter::BinaryMessageHandler> handlers;
  mutable int sent = 0;
};

// Helpers that return a value report problems with ADD_FAILURE and hand back something empty,
// since the ASSERT macros can be used in void functions only. A test thus runs on after such a
// failure.
class FirebaseCoreChannels : public ::testing::Test {
 protected:
  // Delivers |bytes| as the application would; the one reply, decoded.
  EncodableList CallBytes(const std::string& channel, const Bytes& bytes) {
    auto handler = messenger_.handlers.find(channel);
    if (handler == messenger_.handlers.end()) {
      ADD_FAILURE() << "no handler on " << channel;
      return {};
    }
    // Replies are collected and not just stored, so that a handler answering twice is noticed as
    // well as one that stays silent. It has to answer before it returns, because the count is
    // taken straight after the call.
    std::vector<Bytes> replies;
    // An empty byte vector reaches the handler as a message of size zero, which is how the tests
    // send a null request. The reply's bytes are copied inside the callback, so they can be
    // decoded after it has returned.
    handler->second(bytes.data(), bytes.size(),
                    [&replies](const uint8_t* reply, size_t size) { replies.emplace_back(reply, reply + size); });
    if (replies.size() != 1) {
      ADD_FAILURE() << replies.size() << " replies on " << channel;
      return {};
    }
    std::unique_ptr<EncodableValue> reply = FirebaseCoreCodec().DecodeMessage(replies[0]);
    if (!reply || !std::holds_alternative<EncodableList>(*reply)) {
      ADD_FAILURE() << "the reply on " << channel << " is no list";
      return {};
    }
    return std::get<EncodableList>(*reply);
  }

  // An empty argument list still encodes to two bytes, 12 and 0, so Call with {} is a different
  // request from CallBytes with {}, which sends no bytes at all.
  EncodableList Call(const std::string& channel, const EncodableList& arguments) {
    return CallBytes(channel, Encode(EncodableValue(arguments)));
  }

  PigeonInitializeResponse InitializeApp(const std::string& name, const PigeonFirebaseOptions& options) {
    const EncodableList reply = Call(kInitializeApp, {EncodableValue(name), Custom(options)});
    // Success is exactly one element holding a response. An error reply has three and ends up here
    // as a failure, with a default response returned so that the caller can go on.
    if (reply.size() != 1 || CustomAs<PigeonInitializeResponse>(reply[0]) == nullptr) {
      ADD_FAILURE() << "initializeApp(" << name << ") did not succeed";
      return {};
    }
    return *CustomAs<PigeonInitializeResponse>(reply[0]);
  }

  std::vector<PigeonInitializeResponse> InitializeCore() {
    const EncodableList reply = Call(kInitializeCore, {});
    std::vector<PigeonInitializeResponse> apps;
    // The single element is itself a list with one response per app, so no apps means a list
    // holding an empty list, not an empty reply.
    if (reply.size() != 1 || !std::holds_alternative<EncodableList>(reply[0])) {
      ADD_FAILURE() << "initializeCore did not succeed";
      return apps;
    }
    for (const EncodableValue& app : std::get<EncodableList>(reply[0])) {
      const auto* response = CustomAs<PigeonInitializeResponse>(app);
      EXPECT_NE(response, nullptr);
      if (response != nullptr) apps.push_back(*response);
    }
    return apps;
  }

  static std::vector<std::string> Names(const std::vector<PigeonInitializeResponse>& apps) {
    std::vector<std::string> names;
    for (const PigeonInitializeResponse& app : apps) names.push_back(app.name);
    return names;
  }

  // A call that returns nothing still answers with one null element; an empty list would not count
  // as success.
  static void ExpectSuccessWithoutValue(const EncodableList& reply, const std::string& what) {
    EXPECT_EQ(reply, EncodableList{EncodableValue()}) << what;
  }

  // An error is a code, a non-empty message and null details. The size assertion leaves just this
  // helper when it fails, so a caller that goes on to index the reply must check the size itself.
  static void ExpectError(const EncodableList& reply, const char* code, const std::string& what) {
    ASSERT_EQ(reply.size(), 3u) << what;
    EXPECT_EQ(reply[0], EncodableValue(code)) << what;
    const auto* message = std::get_if<std::string>(&reply[1]);
    EXPECT_TRUE(message != nullptr && !message->empty()) << what;
    EXPECT_TRUE(reply[2].IsNull()) << what;
  }

  // Runs after the test body while the plugin is still alive, so it covers whatever the test's
  // calls made the plugin send.
  void TearDown() override { EXPECT_EQ(messenger_.sent, 0) << "the plugin never sends on its own"; }

  // Must be declared before the plugin, which is given its address. Members are destroyed in
  // reverse order, so the plugin can still remove its handlers from a live messenger.
  FakeMessenger messenger_;
  FirebaseCorePlugin plugin_{&messenger_};
};

TEST(FirebaseCorePluginChannels, InstallsExactlyTheSixHandlersAndRemovesThemWhenDestroyed) {
  // Declared outside the inner block so that it outlives the plugin and can show what the plugin's
  // destructor left behind.
  FakeMessenger messenger;
  {
    FirebaseCorePlugin plugin(&messenger);
    const std::set<std::string> expected = {kInitializeCore,    kInitializeApp,         kOptionsFromResource,
                                            kSetDataCollection, kSetResourceManagement, kDelete};
    // Comparing whole sets catches an extra or misspelt channel as well as a missing one.
    EXPECT_EQ(messenger.Channels(), expected);
  }
  EXPECT_TRUE(messenger.handlers.empty());
}

TEST_F(FirebaseCoreChannels, InitializeAppAddsAppsThatInitializeCoreLists) {
  EXPECT_TRUE(InitializeCore().empty());

  const PigeonInitializeResponse first = InitializeApp("[DEFAULT]", FullOptions());
  // A new app reports its flag as unset, not false, and has no constants. The extra parentheses
  // keep the macro from splitting the braced value at its commas.
  EXPECT_TRUE(first == (PigeonInitializeResponse{"[DEFAULT]", FullOptions(), std::nullopt, {}}));
  InitializeApp("second", Options("two"));

  const std::vector<PigeonInitializeResponse> apps = InitializeCore();
  ASSERT_EQ(Names(apps), (std::vector<std::string>{"[DEFAULT]", "second"}));
  EXPECT_TRUE(apps[0] == first);
  EXPECT_TRUE(apps[1].options == Options("two"));
}

TEST_F(FirebaseCoreChannels, InitializingAnAppAgainReplacesItsOptionsAndKeepsItsFlagsAndPlace) {
  InitializeApp("a", Options("one"));
  InitializeApp("b", Options("b"));
  // Set to false because that differs from the unset state of a new app: if the second
  // initializeApp reset the flag, the check below would see nullopt.
  ExpectSuccessWithoutValue(Call(kSetDataCollection, {EncodableValue("a"), EncodableValue(false)}), "set");

  const PigeonInitializeResponse again = InitializeApp("a", Options("two"));
  EXPECT_TRUE(again.options == Options("two"));
  EXPECT_EQ(again.is_automatic_data_collection_enabled, std::optional<bool>(false));

  const std::vector<PigeonInitializeResponse> apps = InitializeCore();
  // Had the app been removed and appended again, the order would be "b", "a".
  ASSERT_EQ(Names(apps), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(apps[0] == again);
}

TEST_F(FirebaseCoreChannels, FlagsBelongToOneAppAndFollowTheLastCall) {
  InitializeApp("a", Options("a"));
  InitializeApp("b", Options("b"));

  // The two flags go to different apps, so a setter that wrote the wrong flag or the wrong app
  // would show in one of the four checks that follow.
  ExpectSuccessWithoutValue(Call(kSetDataCollection, {EncodableValue("b"), EncodableValue(true)}), "collection on");
  ExpectSuccessWithoutValue(Call(kSetResourceManagement, {EncodableValue("a"), EncodableValue(true)}), "manage on");
  std::vector<PigeonInitializeResponse> apps = InitializeCore();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].is_automatic_data_collection_enabled, std::nullopt);
  EXPECT_EQ(apps[1].is_automatic_data_collection_enabled, std::optional<bool>(true));
  // The resource management flag is read from the plugin itself, since the response has no field
  // for it.
  EXPECT_EQ(plugin_.apps()[0].automatic_resource_management_enabled, std::optional<bool>(true));
  EXPECT_EQ(plugin_.apps()[1].automatic_resource_management_enabled, std::nullopt);

  // Turning a flag off must store false and not return it to unset, which the optional comparisons
  // below tell apart.
  ExpectSuccessWithoutValue(Call(kSetDataCollection, {EncodableValue("b"), EncodableValue(false)}), "collection off");
  ExpectSuccessWithoutValue(Call(kSetResourceManagement, {EncodableValue("a"), EncodableValue(false)}), "manage off");
  apps = InitializeCore();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1].is_automatic_data_collection_enabled, std::optional<bool>(false));
  EXPECT_EQ(plugin_.apps()[0].automatic_resource_management_enabled, std::optional<bool>(false));
}

TEST_F(FirebaseCoreChannels, DeleteRemovesTheAppAndANewOneStartsAfresh) {
  InitializeApp("a", Options("a"));
  InitializeApp("b", Options("b"));
  // Gives the app some state to lose, so that the unset flag after it is created again proves that
  // nothing was carried over from the deleted one.
  Call(kSetDataCollection, {EncodableValue("a"), EncodableValue(true)});

  ExpectSuccessWithoutValue(Call(kDelete, {EncodableValue("a")}), "delete");
  EXPECT_EQ(Names(InitializeCore()), std::vector<std::string>{"b"});

  const PigeonInitializeResponse again = InitializeApp("a", Options("a"));
  EXPECT_EQ(again.is_automatic_data_collection_enabled, std::nullopt);
  // The app created again goes to the end of the list, unlike one that is initialized twice
  // without a delete between.
  EXPECT_EQ(Names(InitializeCore()), (std::vector<std::string>{"b", "a"}));
}

TEST_F(FirebaseCoreChannels, CallsOnAnUnknownAppAreErrors) {
  InitializeApp("kept", Options("kept"));
  InitializeApp("gone", Options("gone"));
  Call(kDelete, {EncodableValue("gone")});

  const struct {
    const std::string& channel;
    EncodableList arguments;
  } cases[] = {
      {kSetDataCollection, {EncodableValue("missing"), EncodableValue(true)}},
      {kSetResourceManagement, {EncodableValue("missing"), EncodableValue(false)}},
      {kDelete, {EncodableValue("missing")}},
      {kDelete, {EncodableValue("gone")}},
      {kSetDataCollection, {EncodableValue("KEPT"), EncodableValue(true)}},  // names are exact
  };
  for (const auto& c : cases) {
    const EncodableList reply = Call(c.channel, c.arguments);
    ExpectError(reply, firebase_core::kNoAppError, c.channel);
    // ExpectError does not stop this loop when the reply has the wrong size, so the size is
    // checked again before the message is read.
    if (reply.size() == 3) {
      const std::string& name = std::get<std::string>(c.arguments[0]);
      // The message must name the app in quotes exactly as the caller wrote it, for example "KEPT"
      // and not "kept".
      EXPECT_NE(std::get<std::string>(reply[1]).find('"' + name + '"'), std::string::npos) << c.channel;
    }
  }
  EXPECT_EQ(Names(InitializeCore()), std::vector<std::string>{"kept"});
  EXPECT_EQ(plugin_.apps()[0].automatic_data_collection_enabled, std::nullopt);
}

TEST_F(FirebaseCoreChannels, OptionsFromResourceReportsThatThereIsNone) {
  // Zero bytes and an empty list both count as a call without arguments, so both get past the
  // request check and reach the error about the missing resource.
  ExpectError(CallBytes(kOptionsFromResource, {}), firebase_core::kNoOptionsResourceError, "null request");
  ExpectError(Call(kOptionsFromResource, {}), firebase_core::kNoOptionsResourceError, "empty list");
}

TEST_F(FirebaseCoreChannels, MalformedRequestsGetAnErrorReplyAndChangeNothing) {
  InitializeApp("app", Options("app"));
  EXPECT_EQ(CallBytes(kInitializeCore, {}).size(), 1u) << "a null request is a call without arguments";
  // Taken after the valid calls and before the malformed ones, as the state that must still be
  // there at the end.
  const std::vector<PigeonInitializeResponse> before = InitializeCore();

  const EncodableValue app("app");
  // The options differ from those the app already has. If one of the malformed initializeApp
  // requests were carried out under the name "app", the comparison at the end would see the
  // replaced options.
  const EncodableValue options = Custom(Options("other"));
  const Bytes valid = Encode(EncodableValue(EncodableList{app, options}));
  // The added 0 would be a valid null by itself, so the request is refused for having something
  // after its end.
  Bytes trailing = valid;
  trailing.push_back(0);
  // The last optional string is unset and takes one byte, so just that final null is missing here.
  const Bytes truncated(valid.begin(), valid.end() - 1);

  const struct {
    const std::string& channel;
    Bytes request;
    const char* what;
  } cases[] = {
      {kInitializeApp, {}, "null request"},
      {kInitializeApp, {0xFF}, "unknown type byte"},
      {kInitializeApp, trailing, "a byte after the request"},
      {kInitializeApp, truncated, "request cut short"},
      {kInitializeApp, Encode(app), "not a list"},
      {kInitializeApp, Encode(EncodableValue(EncodableList{app})), "one argument"},
      {kInitializeApp, Encode(EncodableValue(EncodableList{app, options, app})), "three arguments"},
      {kInitializeApp, Encode(EncodableValue(EncodableList{EncodableValue(1), options})), "number for the name"},
      {kInitializeApp, Encode(EncodableValue(EncodableList{app, EncodableValue()})), "null options"},
      {kInitializeApp,
       Encode(EncodableValue(EncodableList{app, Custom(PigeonInitializeResponse{"app", Options("x"), true, {}})})),
       "a response for the options"},
      {kInitializeApp, Encode(EncodableValue(EncodableList{app, EncodableValue(EncodableList(8, app))})),
       "options as a plain list"},
      {kInitializeCore, Encode(EncodableValue(EncodableList{app})), "an argument where none is taken"},
      {kInitializeCore, {12}, "list without a count"},
      {kOptionsFromResource, Encode(EncodableValue(EncodableList{app})), "an argument where none is taken"},
      {kSetDataCollection, Encode(EncodableValue(EncodableList{app, EncodableValue("true")})), "string flag"},
      {kSetDataCollection, Encode(EncodableValue(EncodableList{app, EncodableValue(1)})), "number flag"},
      {kSetDataCollection, Encode(EncodableValue(EncodableList{EncodableValue(true), app})), "swapped arguments"},
      {kSetResourceManagement, Encode(EncodableValue(EncodableList{app})), "no flag"},
      {kSetResourceManagement, Encode(EncodableValue(EncodableList{EncodableValue(), EncodableValue(true)})),
       "null name"},
      {kDelete, Encode(EncodableValue(EncodableList{})), "no name"},
      {kDelete, Encode(EncodableValue(EncodableMap{{EncodableValue("appName"), app}})), "a map"},
      {kDelete, {12, 1, 131}, "an unknown custom type"},
      {kDelete, {12, 200, 7, 3, 'a', 'p', 'p'}, "a count beyond the data"},
  };
  for (const auto& c : cases) {
    ExpectError(CallBytes(c.channel, c.request), firebase_core::kInvalidRequestError, c.what);
  }

  const std::vector<PigeonInitializeResponse> after = InitializeCore();
  ASSERT_EQ(after.size(), before.size());
  EXPECT_TRUE(after[0] == before[0]);
  // This flag is not part of the responses compared above, so it needs its own check that the
  // malformed setter calls left it alone.
  EXPECT_EQ(plugin_.apps()[0].automatic_resource_management_enabled, std::nullopt);
}

// --- registration with a real engine ----------------------------------------------------------

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  // Keeps the last separator, so a relative path can be appended directly: "C:\t\x.exe" gives
  // "C:\t\". Without a separator, npos + 1 wraps to 0 and the result is empty.
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

std::vector<std::string> ReadLines(const std::wstring& path) {
  // A file that does not exist gives no lines instead of an error, because the first getline on
  // the unopened stream fails. The test relies on this when nothing has been traced before the
  // registration.
  std::ifstream file{std::filesystem::path(path)};
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

TEST(FirebaseCorePluginCApi, RegistrationInstallsTheSixHandlersAndTracesIt) {
  ASSERT_NE(GetFileAttributesW((ProgramFolder() + L"data\\app.so").c_str()), INVALID_FILE_ATTRIBUTES)
      << "no data\\app.so beside the test program";
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring trace_path =
      std::wstring(temp) + L"firebase_core_test_" + std::to_wstring(GetCurrentProcessId()) + L".jsonl";
  // The name is unique among running processes alone. Process ids are reused, so a file left by an
  // earlier run is removed first.
  DeleteFileW(trace_path.c_str());
  // Set before the engine is created and cleared after it is destroyed, so the trace covers the
  // engine's whole life and does not reach into other tests.
  ASSERT_TRUE(SetEnvironmentVariableW(L"KESTRELA_TRACE", trace_path.c_str()));

  FlutterDesktopEngineProperties properties{};
  // Relative paths, which the Windows embedder resolves against the folder of the executable, the
  // same folder that was checked for app.so above.
  properties.assets_path = L"data\\flutter_assets";
  properties.icu_data_path = L"data\\icudtl.dat";
  properties.aot_library_path = L"data\\app.so";
  FlutterDesktopEngineRef engine = FlutterDesktopEngineCreate(&properties);
  ASSERT_NE(engine, nullptr);
  FlutterDesktopPluginRegistrarRef registrar = FlutterDesktopEngineGetPluginRegistrar(engine, "FirebaseCorePluginCApi");
  ASSERT_NE(registrar, nullptr);

  // Lines already in the trace at this point do not belong to the registration; they are counted
  // here and cut off the front afterwards.
  const size_t lines_before = ReadLines(trace_path).size();
  FirebaseCorePluginCApiRegisterWithRegistrar(registrar);
  std::vector<std::string> lines = ReadLines(trace_path);
  lines.erase(lines.begin(), lines.begin() + lines_before);

  char handle[32];
  // Formats the registrar's address in the way the trace line is expected to show it, which ties
  // the "registered" line to this very registrar.
  std::snprintf(handle, sizeof(handle), "%p", static_cast<void*>(registrar));
  const std::string registered =
      std::string(R"({"event":"registered","plugin":"FirebaseCorePluginCApi","registrar":")") + handle + "\"}";
  // A set, so the order in which the handlers are installed is left open.
  std::set<std::string> expected = {registered};
  for (const std::string* channel : {&kInitializeCore, &kInitializeApp, &kOptionsFromResource, &kSetDataCollection,
                                     &kSetResourceManagement, &kDelete}) {
    expected.insert(R"({"event":"handler","channel":")" + *channel + "\"}");
  }
  // Seven lines are expected, one for the registration and six for the handlers. The count is
  // compared separately because a line written twice would vanish in the set.
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);

  // The registrar owns the plugin: it goes with the engine, taking its handlers along.
  EXPECT_TRUE(FlutterDesktopEngineDestroy(engine));
  SetEnvironmentVariableW(L"KESTRELA_TRACE", nullptr);
  DeleteFileW(trace_path.c_str());
}

}  // namespace
