// OCI content descriptors, platforms and the image configuration's config object.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/jsonw.h"

namespace korvane::oci {

struct Platform {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;
  std::vector<std::string> OSFeatures;
  std::string Variant;
};

struct Descriptor {
  std::string MediaType;
  std::string Digest;
  int64_t Size = 0;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::string Data;  // raw bytes; base64 in JSON
  std::optional<oci::Platform> Platform;
  std::string ArtifactType;
};

// One image layer seen two ways: Diff is the uncompressed layer (its digest
// the diff ID), Blob the layer as the registry stores it.
struct Layer {
  Descriptor Diff;
  Descriptor Blob;
};

// The "config" object of an OCI image configuration.
struct ImageConfig {
  std::string User;
  std::map<std::string, bool> ExposedPorts;  // keys only
  std::vector<std::string> Env;
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::map<std::string, bool> Volumes;  // keys only
  std::string WorkingDir;
  std::map<std::string, std::string> Labels;
  std::string StopSignal;
  bool ArgsEscaped = false;
  // A list that was present in JSON (even empty) as opposed to never filled.
  bool EnvSet = false, EntrypointSet = false, CmdSet = false;
};

// Writers: omission rules of the wire format.
void WriteDescriptor(base::JsonWriter& w, const Descriptor& d);
void WritePlatform(base::JsonWriter& w, const Platform& p);
void WriteImageConfig(base::JsonWriter& w, const ImageConfig& c);

}  // namespace korvane::oci

// {} / {:+} forms.
KORVANE_STRUCT_FORMATTER(korvane::oci::Platform);
KORVANE_STRUCT_FORMATTER(korvane::oci::Descriptor);
KORVANE_STRUCT_FORMATTER(korvane::oci::Layer);
KORVANE_STRUCT_FORMATTER(korvane::oci::ImageConfig);
