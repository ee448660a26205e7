/*
 * Turns binary messages on the host channels into typed calls on the two host interfaces, and
 * their results into reply bytes. SetUp binds one lambda per method through SetHandler; the
 * installed handler decodes a message, checks it against the declared parameters, runs the lambda
 * and encodes the answer. The lambdas read their arguments unchecked, relying on that check having
 * passed. The two message structs travel as a type byte followed by a list of fields, so the
 * functions that build and read those lists must agree on order and count. Handlers hold the bare
 * api pointer, so SetUp must run again with null before that object goes away.
 */
#include "firebase_core/firebase_core_messages.h"

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace firebase_core {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

namespace {

constexpr char kChannelPrefix[] = "dev.flutter.pigeon.firebase_core_platform_interface.";
constexpr char kCoreApi[] = "FirebaseCoreHostApi";
constexpr char kAppApi[] = "FirebaseAppHostApi";

// Both counts must match the lists built by OptionsToList and ResponseToList, since a list of
// another length is refused on reading.
constexpr size_t kOptionsFieldCount = 8;
constexpr size_t kResponseFieldCount = 4;

// Null both when |value| is no custom value and when it wraps another type. The result points into
// |value| and is valid only as long as it is.
template <typename T>
const T* CustomAs(const EncodableValue& value) {
  const auto* custom = std::get_if<CustomEncodableValue>(&value);
  if (custom == nullptr) return nullptr;
  // The pointer form of any_cast yields null on a type mismatch, where the reference form would
  // throw.
  return std::any_cast<T>(&static_cast<const std::any&>(*custom));
}

// An absent text becomes null rather than "", so the two stay distinct in the message.
EncodableValue OptionalString(const std::optional<std::string>& text) {
  return text ? EncodableValue(*text) : EncodableValue();
}

// False when |value| is neither a string nor null.
bool ReadOptionalString(const EncodableValue& value, std::optional<std::string>* text) {
  // Null is a valid "absent", so it clears any earlier text and counts as success.
  if (value.IsNull()) {
    text->reset();
    return true;
  }
  const auto* string = std::get_if<std::string>(&value);
  if (string == nullptr) return false;
  *text = *string;
  return true;
}

// The order is the message format: the four required texts at 0 to 3, the optional ones at 4 to 7.
// OptionsFromList reads them by these positions.
EncodableList OptionsToList(const PigeonFirebaseOptions& options) {
  return {
      EncodableValue(options.api_key),
      EncodableValue(options.app_id),
      EncodableValue(options.messaging_sender_id),
      EncodableValue(options.project_id),
      OptionalString(options.auth_domain),
      OptionalString(options.database_url),
      OptionalString(options.storage_bucket),
      OptionalString(options.measurement_id),
  };
}

// Accepts exactly eight fields. A null at index 3 refuses the whole list, while a null at index 4
// just leaves auth_domain unset.
std::optional<PigeonFirebaseOptions> OptionsFromList(const EncodableValue& value) {
  const auto* fields = std::get_if<EncodableList>(&value);
  if (fields == nullptr || fields->size() != kOptionsFieldCount) return std::nullopt;
  // These point into the decoded list, so nothing is copied until all four have proved to be
  // strings.
  const std::string* required[4];
  for (size_t i = 0; i < 4; ++i) {
    required[i] = std::get_if<std::string>(&(*fields)[i]);
    if (required[i] == nullptr) return std::nullopt;
  }
  PigeonFirebaseOptions options;
  options.api_key = *required[0];
  options.app_id = *required[1];
  options.messaging_sender_id = *required[2];
  options.project_id = *required[3];
  if (!ReadOptionalString((*fields)[4], &options.auth_domain) ||
      !ReadOptionalString((*fields)[5], &options.database_url) ||
      !ReadOptionalString((*fields)[6], &options.storage_bucket) ||
      !ReadOptionalString((*fields)[7], &options.measurement_id)) {
    return std::nullopt;
  }
  return options;
}

// The options go in as a custom value, not as a plain list, so WriteValue gives them their own
// type byte inside the response.
EncodableList ResponseToList(const PigeonInitializeResponse& response) {
  const std::optional<bool>& collection = response.is_automatic_data_collection_enabled;
  return {
      EncodableValue(response.name),
      EncodableValue(CustomEncodableValue(response.options)),
      collection ? EncodableValue(*collection) : EncodableValue(),
      EncodableValue(response.plugin_constants),
  };
}

// Field 1 must already have been decoded to a PigeonFirebaseOptions by ReadValueOfType; a bare
// list of eight strings there is refused.
std::optional<PigeonInitializeResponse> ResponseFromList(const EncodableValue& value) {
  const auto* fields = std::get_if<EncodableList>(&value);
  if (fields == nullptr || fields->size() != kResponseFieldCount) return std::nullopt;
  const auto* name = std::get_if<std::string>(&(*fields)[0]);
  const auto* options = CustomAs<PigeonFirebaseOptions>((*fields)[1]);
  const auto* constants = std::get_if<EncodableMap>(&(*fields)[3]);
  const EncodableValue& collection = (*fields)[2];
  const auto* collection_flag = std::get_if<bool>(&collection);
  // The flag has three states: true, false and null. A missing bool is therefore an error only
  // when the field is not null either.
  if (name == nullptr || options == nullptr || constants == nullptr ||
      (collection_flag == nullptr && !collection.IsNull())) {
    return std::nullopt;
  }
  PigeonInitializeResponse response{*name, *options, std::nullopt, *constants};
  if (collection_flag != nullptr) response.is_automatic_data_collection_enabled = *collection_flag;
  return response;
}

// --- channel handlers -------------------------------------------------------------------------

enum class Kind { kString, kBool, kOptions };

// The name is kept as a bare pointer in the installed handler, so it must be a literal or
// otherwise outlive the channel's use.
struct Parameter {
  const char* name;
  Kind kind;
};

// Each case must match how the lambdas in SetUp later read that kind: std::get for strings and
// bools, a dereferenced CustomAs for options.
bool Fits(const EncodableValue& value, Kind kind) {
  switch (kind) {
    case Kind::kString:
      return std::holds_alternative<std::string>(value);
    case Kind::kBool:
      return std::holds_alternative<bool>(value);
    case Kind::kOptions:
      return CustomAs<PigeonFirebaseOptions>(value) != nullptr;
  }
  return false;
}

// The article is part of the text because CheckRequest builds sentences such as "argument enabled
// must be a bool".
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "a string";
    case Kind::kBool:
      return "a bool";
    case Kind::kOptions:
      return "a PigeonFirebaseOptions";
  }
  return "?";
}

// Why the message is no call with |parameters|, or nothing when it is one; then |arguments|
// holds values of the declared kinds.
std::optional<std::string> CheckRequest(const uint8_t* message, size_t size, const std::vector<Parameter>& parameters,
                                        EncodableList* arguments) {
  // Refused before the decoder could read |size| bytes through a null pointer. A null message of
  // size zero goes on to the decoder.
  if (message == nullptr && size != 0) return "the message has no bytes";
  std::unique_ptr<EncodableValue> request = FirebaseCoreCodec().DecodeMessage(message, size);
  if (!request) return "the message cannot be decoded";
  // A null request leaves |arguments| as the caller passed it, which is empty, so it is a valid
  // call for a method without parameters. Sent to initializeApp it gives "expected 2 arguments,
  // got 0".
  if (auto* list = std::get_if<EncodableList>(request.get())) {
    *arguments = std::move(*list);
  } else if (!request->IsNull()) {
    return "the arguments must be a list";
  }
  if (arguments->size() != parameters.size()) {
    return "expected " + std::to_string(parameters.size()) + " arguments, got " + std::to_string(arguments->size());
  }
  // The sizes are equal by now, so one index serves both lists. The first misfit ends the check.
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (!Fits((*arguments)[i], parameters[i].kind)) {
      return std::string("argument ") + parameters[i].name + " must be " + KindName(parameters[i].kind);
    }
  }
  return std::nullopt;
}

// An error reply has three elements and a success reply one, so the length tells them apart.
EncodableList ErrorReply(const FlutterError& error) {
  return {EncodableValue(error.code), EncodableValue(error.message), error.details};
}

// The custom wrapper is what lets WriteValue recognise the struct again when the reply is encoded.
EncodableValue ToEncodable(const PigeonFirebaseOptions& options) {
  return EncodableValue(CustomEncodableValue(options));
}

EncodableValue ToEncodable(const PigeonInitializeResponse& response) {
  return EncodableValue(CustomEncodableValue(response));
}

// No responses give an empty list, not null.
EncodableValue ToEncodable(const std::vector<PigeonInitializeResponse>& responses) {
  EncodableList list;
  for (const PigeonInitializeResponse& response : responses) list.push_back(ToEncodable(response));
  return EncodableValue(std::move(list));
}

template <typename T>
EncodableList Reply(const ErrorOr<T>& result) {
  if (const auto* error = std::get_if<FlutterError>(&result)) return ErrorReply(*error);
  return {ToEncodable(std::get<T>(result))};
}

// Success without a result is a list holding one null, which keeps the one-element shape of other
// successes.
EncodableList Reply(const std::optional<FlutterError>& error) {
  return error ? ErrorReply(*error) : EncodableList{EncodableValue()};
}

using Respond = std::function<EncodableList(const EncodableList& arguments)>;

// A null |respond| removes the channel's handler.
void SetHandler(flutter::BinaryMessenger* messenger, const char* api, const char* method,
                std::vector<Parameter> parameters, Respond respond) {
  // For example
  // "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi.initializeCore". The
  // sender must use exactly the same text.
  const std::string channel = std::string(kChannelPrefix) + api + "." + method;
  if (!respond) {
    messenger->SetMessageHandler(channel, nullptr);
    return;
  }
  // The closure owns its method name, parameters and responder, because it runs long after
  // SetHandler has returned.
  messenger->SetMessageHandler(
      channel, [method = std::string(method), parameters = std::move(parameters), respond = std::move(respond)](
                   const uint8_t* message, size_t size, flutter::BinaryReply reply) {
        // Without a way to answer, the call is dropped before the api is touched.
        if (!reply) return;
        EncodableList arguments;
        EncodableList answer;
        // The responder runs only when no problem was found, which is the guarantee its unchecked
        // reads depend on.
        if (std::optional<std::string> problem = CheckRequest(message, size, parameters, &arguments)) {
          answer = ErrorReply({kInvalidRequestError, method + ": " + *problem, EncodableValue()});
        } else {
          answer = respond(arguments);
        }
        std::unique_ptr<std::vector<uint8_t>> bytes = FirebaseCoreCodec().EncodeMessage(EncodableValue(answer));
        reply(bytes->data(), bytes->size());
      });
}

// |index| must be a parameter declared as kString, or std::get throws. The reference lives as long
// as |arguments|.
const std::string& StringArgument(const EncodableList& arguments, size_t index) {
  return std::get<std::string>(arguments[index]);
}

}  // namespace

// An unset optional text differs from an empty one here.
bool PigeonFirebaseOptions::operator==(const PigeonFirebaseOptions& other) const {
  return api_key == other.api_key && app_id == other.app_id && messaging_sender_id == other.messaging_sender_id &&
         project_id == other.project_id && auth_domain == other.auth_domain && database_url == other.database_url &&
         storage_bucket == other.storage_bucket && measurement_id == other.measurement_id;
}

bool PigeonInitializeResponse::operator==(const PigeonInitializeResponse& other) const {
  return name == other.name && options == other.options &&
         is_automatic_data_collection_enabled == other.is_automatic_data_collection_enabled &&
         plugin_constants == other.plugin_constants;
}

// --- PigeonInternalCodecSerializer -------------------------------------------------------------

const PigeonInternalCodecSerializer& PigeonInternalCodecSerializer::GetInstance() {
  // Built on first use and kept until the program ends, as the codec is given its address.
  static const PigeonInternalCodecSerializer instance;
  return instance;
}

// A response is read by recursion: its list holds an options value, whose own type byte leads back
// here.
EncodableValue PigeonInternalCodecSerializer::ReadValueOfType(uint8_t type, flutter::ByteStreamReader* stream) const {
  switch (type) {
    case kFirebaseOptionsType: {
      std::optional<PigeonFirebaseOptions> options = OptionsFromList(ReadValue(stream));
      if (!options || stream->failed()) break;
      return EncodableValue(CustomEncodableValue(*options));
    }
    case kInitializeResponseType: {
      std::optional<PigeonInitializeResponse> response = ResponseFromList(ReadValue(stream));
      if (!response || stream->failed()) break;
      return EncodableValue(CustomEncodableValue(*response));
    }
    default:
      return StandardCodecSerializer::ReadValueOfType(type, stream);
  }
  // The empty value returned below looks like a genuine null, so the failure has to be marked on
  // the stream.
  stream->SetFailed();
  return EncodableValue();
}

// A response is written as its type byte and a list of four; the second element comes back through
// here and adds the options' type byte and a list of eight.
void PigeonInternalCodecSerializer::WriteValue(const EncodableValue& value, flutter::ByteStreamWriter* stream) const {
  if (const auto* options = CustomAs<PigeonFirebaseOptions>(value)) {
    stream->WriteByte(kFirebaseOptionsType);
    WriteValue(EncodableValue(OptionsToList(*options)), stream);
    return;
  }
  if (const auto* response = CustomAs<PigeonInitializeResponse>(value)) {
    stream->WriteByte(kInitializeResponseType);
    WriteValue(EncodableValue(ResponseToList(*response)), stream);
    return;
  }
  StandardCodecSerializer::WriteValue(value, stream);
}

const flutter::StandardMessageCodec& FirebaseCoreCodec() {
  return flutter::StandardMessageCodec::GetInstance(&PigeonInternalCodecSerializer::GetInstance());
}

// --- host interfaces ----------------------------------------------------------------------------

void FirebaseCoreHostApi::SetUp(flutter::BinaryMessenger* messenger, FirebaseCoreHostApi* api) {
  // With a null |api| these stay empty, and the calls below then remove the handlers from the same
  // channels.
  Respond initialize_core;
  Respond initialize_app;
  Respond options_from_resource;
  if (api != nullptr) {
    initialize_core = [api](const EncodableList&) { return Reply(api->InitializeCore()); };
    initialize_app = [api](const EncodableList& arguments) {
      // The indexes follow the parameter list given to SetHandler for initializeApp below; change
      // both together.
      return Reply(api->InitializeApp(StringArgument(arguments, 0), *CustomAs<PigeonFirebaseOptions>(arguments[1])));
    };
    options_from_resource = [api](const EncodableList&) { return Reply(api->OptionsFromResource()); };
  }
  SetHandler(messenger, kCoreApi, "initializeCore", {}, std::move(initialize_core));
  SetHandler(messenger, kCoreApi, "initializeApp",
             {{"appName", Kind::kString}, {"initializeAppRequest", Kind::kOptions}}, std::move(initialize_app));
  SetHandler(messenger, kCoreApi, "optionsFromResource", {}, std::move(options_from_resource));
}

void FirebaseAppHostApi::SetUp(flutter::BinaryMessenger* messenger, FirebaseAppHostApi* api) {
  Respond set_data_collection;
  Respond set_resource_management;
  Respond delete_app;
  if (api != nullptr) {
    set_data_collection = [api](const EncodableList& arguments) {
      return Reply(api->SetAutomaticDataCollectionEnabled(StringArgument(arguments, 0), std::get<bool>(arguments[1])));
    };
    set_resource_management = [api](const EncodableList& arguments) {
      return Reply(
          api->SetAutomaticResourceManagementEnabled(StringArgument(arguments, 0), std::get<bool>(arguments[1])));
    };
    delete_app = [api](const EncodableList& arguments) { return Reply(api->Delete(StringArgument(arguments, 0))); };
  }
  // Passed by copy to two channels whose calls have the same shape: name at 0, flag at 1.
  const std::vector<Parameter> name_and_flag = {{"appName", Kind::kString}, {"enabled", Kind::kBool}};
  SetHandler(messenger, kAppApi, "setAutomaticDataCollectionEnabled", name_and_flag, std::move(set_data_collection));
  SetHandler(messenger, kAppApi, "setAutomaticResourceManagementEnabled", name_and_flag,
             std::move(set_resource_management));
  SetHandler(messenger, kAppApi, "delete", {{"appName", Kind::kString}}, std::move(delete_app));
}

}  // namespace firebase_core
