// Records that cross the HTTP interface, the protocol error and its codes.
// Only the HTTP layer and the command-line client see them: the handlers
// give the image, disk and network packages their own types (api/convert.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "oci/descriptor.h"

namespace korvane::api::protocol {

enum ErrorType : int64_t {
  ErrorTypeUnsupportedImage = 0,
  ErrorTypeNoSpace = 1,
  ErrorTypeNetwork = 2,
  ErrorTypeCertificate = 3,
  ErrorTypeAuthorization = 4,
  ErrorTypeInvalidReference = 5,
  ErrorTypeImageNotFound = 6,
  ErrorTypeInvalidArgument = 7,
  ErrorTypeSystem = 8,
  ErrorTypeUnknown = 9,
};

struct Credentials {
  std::string UserName;
  std::string Password;
};

struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  std::string NoProxy;
  bool CGI = false;
};

struct TransportConfig {
  Credentials Auth;
  bool PlainHTTP = false;
  bool InsecureSkipVerify = false;
  std::string RootCAs;
  std::optional<protocol::ProxyConfig> ProxyConfig;
};

struct ImageResolveSpec : TransportConfig {
  std::string Image;
};

// One image layer: its diff and blob descriptors.
using Layer = oci::Layer;

struct ImagePullSpec : TransportConfig {
  std::string Image;
  std::string TargetPath;
  std::vector<Layer> Layers;
};

struct ResolvedImageData {
  std::vector<Layer> Layers;
  bool LayersSet = false;  // false: never filled (written as null)
  std::string ID;
  oci::ImageConfig Config;
};

struct DiskMountInfo {
  std::string Device;
  std::string MountPath;
  uint32_t Perm = 0;  // permission bits 0777; setuid, setgid, sticky at bits 23, 22, 20 (the wire's mode word)
  int64_t MountFlags = 0;
  std::string FSType;
  std::vector<std::string> MkfsOptions;
};

using ModeType = int64_t;
inline constexpr ModeType ModeDHCP = 0;
inline constexpr ModeType ModeStatic = 1;

struct IPConfig {
  std::string IPCidr;
  std::string DefaultGateway;
  ModeType Mode = ModeDHCP;
};

struct NetConfigSpec {
  std::vector<std::string> DNSServers;
  std::vector<std::string> DNSSearchDomains;
  std::vector<IPConfig> IfaceMapping;
};

struct NetConfigResult {
  std::vector<std::string> IPCidr;
  bool IPCidrSet = false;
};

// The protocol error: body of every failed request; also an error value.
struct Error {
  ErrorType Type = ErrorTypeUnsupportedImage;
  std::string Msg;
  // "ErrorType(<type number>) <message>"
  std::string Text() const;
  base::Error AsError() const;
};

// Kind data carried by base::Error values made from a protocol Error.
struct ErrorKind : base::Kind {
  explicit ErrorKind(Error e) : Err(std::move(e)) {}
  Error Err;
};

std::string EncodeError(ErrorType type, const std::string& msg);
std::pair<ErrorType, std::string> DecodeError(const std::string& body);

// Lists in a request body (layers, disks, mount paths, interfaces, DNS
// entries, options) hold at most this many entries; a longer one is a
// decoding error found while reading.
inline constexpr size_t kMaxRequestListEntries = 4096;

// Decoding of request bodies (one JSON value, rules of the wire format).
// The request records are read straight from the body (no document tree);
// the answer records below it are read by the client only.
base::Error Decode(const std::string& body, ImageResolveSpec& out);
base::Error Decode(const std::string& body, ImagePullSpec& out);
base::Error Decode(const std::string& body, std::vector<DiskMountInfo>& out);
base::Error Decode(const std::string& body, std::vector<std::string>& out);
base::Error Decode(const std::string& body, NetConfigSpec& out);
base::Error Decode(const std::string& body, ResolvedImageData& out);
base::Error Decode(const std::string& body, NetConfigResult& out);

// Encoding of answer and request records (compact JSON).
std::string Encode(const ResolvedImageData& r);
std::string Encode(const NetConfigResult& r);
std::string Encode(const ImageResolveSpec& r);
std::string Encode(const ImagePullSpec& r);
std::string Encode(const std::vector<Layer>& layers);

}  // namespace korvane::api::protocol

// {} / {:+} forms (records.cpp). Credentials print with the password as
// "xxxxx" (an empty one stays empty), and an image reference with its user
// information redacted, wherever a request record is printed.
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::Credentials);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::TransportConfig);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::ImageResolveSpec);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::ImagePullSpec);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::IPConfig);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::NetConfigSpec);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::NetConfigResult);
KORVANE_STRUCT_FORMATTER(korvane::api::protocol::ProxyConfig);
