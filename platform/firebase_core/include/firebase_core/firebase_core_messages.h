// The firebase_core channels: the plugin's value types, the serializer that carries them in the
// standard codec, and the two host interfaces the application calls through six channels.
//
// Every channel takes an EncodableList of arguments (a null message counts as no arguments) and
// answers with an EncodableList: [result] on success ([null] for void), [code, message, details]
// on error.
#pragma once

#include <flutter/binary_messenger.h>
#include <flutter/encodable_value.h>
#include <flutter/standard_codec_serializer.h>
#include <flutter/standard_message_codec.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace firebase_core {

// Error codes of the replies.
inline constexpr char kInvalidRequestError[] = "invalid-request";
inline constexpr char kNoAppError[] = "no-app";
inline constexpr char kNoOptionsResourceError[] = "no-options-resource";

// On the wire: type byte 129, then a list of the eight fields in declaration order, the optional
// ones as null when absent.
struct PigeonFirebaseOptions {
  std::string api_key;
  std::string app_id;
  std::string messaging_sender_id;
  std::string project_id;
  std::optional<std::string> auth_domain;
  std::optional<std::string> database_url;
  std::optional<std::string> storage_bucket;
  std::optional<std::string> measurement_id;

  bool operator==(const PigeonFirebaseOptions& other) const;
  bool operator!=(const PigeonFirebaseOptions& other) const { return !(*this == other); }
};

// On the wire: type byte 130, then the list [name, options, isAutomaticDataCollectionEnabled,
// pluginConstants].
struct PigeonInitializeResponse {
  std::string name;
  PigeonFirebaseOptions options;
  // Null until the application has set it.
  std::optional<bool> is_automatic_data_collection_enabled;
  flutter::EncodableMap plugin_constants;

  bool operator==(const PigeonInitializeResponse& other) const;
  bool operator!=(const PigeonInitializeResponse& other) const { return !(*this == other); }
};

// The standard serializer plus the two types above, which travel as CustomEncodableValue. A value
// under one of these type bytes whose fields do not fit marks the stream failed, so the message
// as a whole is undecodable.
class PigeonInternalCodecSerializer : public flutter::StandardCodecSerializer {
 public:
  static constexpr uint8_t kFirebaseOptionsType = 129;
  static constexpr uint8_t kInitializeResponseType = 130;

  static const PigeonInternalCodecSerializer& GetInstance();

  flutter::EncodableValue ReadValueOfType(uint8_t type, flutter::ByteStreamReader* stream) const override;
  void WriteValue(const flutter::EncodableValue& value, flutter::ByteStreamWriter* stream) const override;
};

// The message codec of all six channels.
const flutter::StandardMessageCodec& FirebaseCoreCodec();

struct FlutterError {
  std::string code;
  std::string message;
  flutter::EncodableValue details;
};

template <typename T>
using ErrorOr = std::variant<T, FlutterError>;

// Channels under "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseCoreHostApi.".
class FirebaseCoreHostApi {
 public:
  virtual ~FirebaseCoreHostApi() = default;

  virtual ErrorOr<PigeonInitializeResponse> InitializeApp(const std::string& app_name,
                                                          const PigeonFirebaseOptions& options) = 0;
  virtual ErrorOr<std::vector<PigeonInitializeResponse>> InitializeCore() = 0;
  virtual ErrorOr<PigeonFirebaseOptions> OptionsFromResource() = 0;

  // Installs the handlers of initializeApp, initializeCore and optionsFromResource on |messenger|;
  // a null |api| removes them. |api| must outlive its handlers.
  static void SetUp(flutter::BinaryMessenger* messenger, FirebaseCoreHostApi* api);
};

// Channels under "dev.flutter.pigeon.firebase_core_platform_interface.FirebaseAppHostApi.".
class FirebaseAppHostApi {
 public:
  virtual ~FirebaseAppHostApi() = default;

  virtual std::optional<FlutterError> SetAutomaticDataCollectionEnabled(const std::string& app_name, bool enabled) = 0;
  virtual std::optional<FlutterError> SetAutomaticResourceManagementEnabled(const std::string& app_name,
                                                                            bool enabled) = 0;
  virtual std::optional<FlutterError> Delete(const std::string& app_name) = 0;

  // As FirebaseCoreHostApi::SetUp, for setAutomaticDataCollectionEnabled,
  // setAutomaticResourceManagementEnabled and delete.
  static void SetUp(flutter::BinaryMessenger* messenger, FirebaseAppHostApi* api);
};

}  // namespace firebase_core
