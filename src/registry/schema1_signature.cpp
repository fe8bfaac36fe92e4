/*
 * Rebuilds the bytes a schema 1 manifest was signed over, from the manifest text itself.
 * FirstSignature picks the protected text of the first signature while the document is read; that
 * text is base64url-decoded and read as a second JSON document, which gives a length and an
 * encoded tail. The result is the first length bytes of the manifest followed by the decoded tail.
 * No partial payload comes back when one of the checks fails.
 */
#include "registry/schema1_signature.h"

#include "base/base64.h"
#include "base/jsonread.h"

namespace korvane::registry {

namespace json = base::json;

namespace {

// The "signatures" member: the "protected" text of its first entry when it
// is a non-empty list whose first entry is an object; anything else counts
// as no signatures. Later entries are passed over.
class FirstSignature : public json::Target {
 public:
  // The three pointers are borrowed: they point into the caller's Doc, which has to outlive the
  // read.
  FirstSignature(bool* found, std::string* protectedB64, base::Error* typeErr)
      : json::Target("", json::Name()), found_(found), protected_(protectedB64), typeErr_(typeErr) {}
  void Reset() override {
    *found_ = false;
    protected_->clear();
    *typeErr_ = base::Error();
  }
  base::Error Bool(bool) override { return base::Error(); }
  base::Error Number(std::string_view) override { return base::Error(); }
  base::Error String(std::string&&) override { return base::Error(); }
  std::unique_ptr<json::Members> Object(const json::Limits&, base::Error*) override { return nullptr; }
  std::unique_ptr<json::Elements> Array(const json::Limits&, base::Error*) override {
    return std::make_unique<Entries>(*this);
  }

 private:
  class Entries : public json::Elements {
   public:
    explicit Entries(FirstSignature& owner) : owner_(owner) {}
    json::Target* Next(base::Error*) override {
      if (n_++ > 0) return nullptr;
      // sig_ and first_ are members because the reader gets only a raw pointer and fills the
      // target after Next has returned.
      first_ = json::Object(
          sig_, {}, [](json::Fields& f, std::string& s) { f.Add("protected", s); }, owner_.found_);
      return first_.get();
    }
    void Done(base::Error typeErr) override {
      // n_ is 1 only from the first Next call until the second, so a Done after later entries
      // can't overwrite what the first one gave.
      if (n_ == 1) {
        *owner_.protected_ = sig_;
        *owner_.typeErr_ = std::move(typeErr);
      }
    }
    base::Error End() override { return base::Error(); }

   private:
    FirstSignature& owner_;
    size_t n_ = 0;
    std::string sig_;
    std::unique_ptr<json::Target> first_;
  };

  bool* found_;
  std::string* protected_;
  base::Error* typeErr_;
};

}  // namespace

base::Result<std::string> StripSchema1Signature(std::string_view manifest) {
  struct Doc {
    bool Found = false;
    std::string ProtectedB64;
    base::Error SigErr;
  } doc;
  auto target = json::Object(doc, {.Type = "struct schema1.SignedManifest", .What = "schema1.SignedManifest"}, [](json::Fields& f, Doc& d) {
    f.Add("signatures", std::make_unique<FirstSignature>(&d.Found, &d.ProtectedB64, &d.SigErr));
  });
  base::Error typeErr;
  if (auto e = json::Read(manifest, *target, {}, &typeErr)) return e;
  if (!doc.Found) return base::New("no signatures");
  if (doc.SigErr) return doc.SigErr;
  auto pb = base::Base64URLDecodeRaw(doc.ProtectedB64);
  if (!pb) return base::Errorf("could not decode {}: {}", doc.ProtectedB64, base::Cause(pb.error()));
  struct Header {
    int64_t FormatLength = 0;
    std::string FormatTail;
  } hdr;
  bool isObject = false;
  auto hdrTarget = json::Object(
      hdr, {.Type = "struct jws.protectedHeader", .What = "protectedHeader"},
      [](json::Fields& f, Header& h) { f.Add("formatLength", h.FormatLength).Add("formatTail", h.FormatTail); },
      &isObject);
  base::Error hdrErr;
  if (auto e = json::Read(*pb, *hdrTarget, {}, &hdrErr)) return e;
  if (!isObject) return base::New("invalid protected header");
  if (hdrErr) return hdrErr;
  int64_t length = hdr.FormatLength;
  // A length equal to the manifest's size passes and keeps the whole text.
  if (length < 0 || static_cast<uint64_t>(length) > manifest.size()) {
    return base::New("invalid protected length block");
  }
  auto tail = base::Base64URLDecodeRaw(hdr.FormatTail);
  if (!tail) return base::Errorf("invalid tail base64 value: {}", base::Cause(tail.error()));
  // With a manifest of 100 bytes, a formatLength of 90 and a tail that decodes to 2 bytes, the
  // last 10 bytes are dropped and the payload is 92 bytes long.
  std::string out(manifest.substr(0, static_cast<size_t>(length)));
  out += *tail;
  return out;
}

}  // namespace korvane::registry
