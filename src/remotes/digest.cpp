/*
 * Recovers the signed payload of a schema 1 manifest by parsing the JSON into a tree. The
 * protected field of the first signature is decoded and parsed in turn, and its formatLength and
 * formatTail say where to cut and what to append. The cut is made in the original text and not in
 * the parsed tree, so the spacing and member order that were signed survive.
 */
#include "remotes/digest.h"

#include "base/base64.h"
#include "base/jsonread.h"

namespace korvane::remotes {

base::Result<std::string> StripSchema1Signature(std::string_view manifest) {
  auto doc = base::json::Parse(manifest);
  if (!doc) return doc.error();
  std::string protectedB64;
  const auto* sigs = doc->is_object() ? base::json::Field(*doc, "signatures") : nullptr;
  if (!sigs || !sigs->is_array() || sigs->empty()) return base::New("no signatures");
  const auto& first = (*sigs)[0];
  if (!first.is_object()) return base::New("no signatures");
  if (auto e = base::json::ReadString(base::json::Field(first, "protected"), protectedB64, "protected"); e) return e;
  auto pb = base::Base64URLDecodeRaw(protectedB64);
  if (!pb) return base::Errorf("could not decode %s: %w", protectedB64, pb.error());
  auto pdoc = base::json::Parse(*pb);
  if (!pdoc) return pdoc.error();
  if (!pdoc->is_object()) return base::New("invalid protected header");
  int64_t length = 0;
  std::string tailB64;
  if (auto e = base::json::ReadInt64(base::json::Field(*pdoc, "formatLength"), length, "formatLength"); e) return e;
  if (auto e = base::json::ReadString(base::json::Field(*pdoc, "formatTail"), tailB64, "formatTail"); e) return e;
  // Keeps the cut inside the text: 0 leaves only the tail, manifest.size() keeps everything.
  if (length < 0 || static_cast<uint64_t>(length) > manifest.size()) {
    return base::New("invalid protected length block");
  }
  auto tail = base::Base64URLDecodeRaw(tailB64);
  if (!tail) return base::Errorf("invalid tail base64 value: %w", tail.error());
  std::string out(manifest.substr(0, static_cast<size_t>(length)));
  out += *tail;
  return out;
}

}  // namespace korvane::remotes
