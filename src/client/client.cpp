/*
 * Runs the resolve and pull subcommands by posting encoded records to a service on a local Unix
 * socket. RunClientCmd parses flags into file-wide variables, from which resolveRecord builds the
 * request, so parsing has to come first. A pull first resolves the image and then sends the layers
 * it got back in a second request. Transport failures are printed where they occur and also
 * returned; a non-200 answer is only returned.
 */
#include "client/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>

#include "base/flags.h"

namespace korvane::client {

namespace {

constexpr const char kSocketPath[] = "/tmp/korvane.sock";

// Both flag sets write to these variables, so one resolveRecord serves either subcommand.
std::string inputImageName;
bool inputInsecure = false;
std::string inputUsername;
std::string inputPasswd;

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// libcurl may call this several times for one answer, so it appends; returning anything but the
// full byte count would abort the transfer with CURLE_WRITE_ERROR.
size_t CollectBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

// Posts body to the service; on 200 returns the answer body.
base::Result<std::string> httpPostRequest(const std::string& path, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    auto err = base::New("curl_easy_init failed");
    Say(base::Sprintf("Error making http POST request. Err %v\n", err));
    return err;
  }
  // The host name only fills the URL and the Host header, as the connection goes to kSocketPath.
  std::string url = "http://unix" + path;
  std::string answer;
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
  // A header with no value removes the Expect: 100-continue that libcurl may add to larger posts
  // and then wait on.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, kSocketPath);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must live until the perform call
  // returns; the explicit size lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    auto err = base::Errorf("Post %q: %s", url, std::string(curl_easy_strerror(rc)));
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE) {
      Say(base::Sprintf("Error reading http response. Err %v\n", err));
    } else {
      Say(base::Sprintf("POST request failed. Err %v\n", err));
    }
    return err;
  }
  if (status != 200) {
    auto [type, msg] = protocol::DecodeError(answer);
    return base::Wrapf(protocol::Error{type, msg}.AsError(), "Http request failed. Code %d", static_cast<int64_t>(status));
  }
  return answer;
}

protocol::ImageResolveSpec resolveRecord() {
  protocol::ImageResolveSpec spec;
  spec.Image = inputImageName;
  spec.InsecureSkipVerify = inputInsecure;
  // A password given without a user name is not sent.
  if (!inputUsername.empty()) {
    spec.Auth.UserName = inputUsername;
    spec.Auth.Password = inputPasswd;
  }
  return spec;
}

base::Result<protocol::ResolvedImageData> resolveImage(const protocol::ImageResolveSpec& spec) {
  auto body = httpPostRequest("/image/resolve", protocol::Encode(spec));
  if (!body.ok()) return body.error();
  protocol::ResolvedImageData data;
  if (auto err = protocol::Decode(*body, data)) {
    Say(base::Sprintf("Error unmarshalling http response data. Err %v\n", err));
    return err;
  }
  return data;
}

base::Error doResolveCmd() {
  auto data = resolveImage(resolveRecord());
  if (!data.ok()) return data.error();
  Say(base::Sprintf("%s %d\n", getChainID(data->Layers), sizeFigure(data->Layers)));
  return base::Error();
}

base::Error doPullCmd(const std::string& target) {
  auto spec = resolveRecord();
  auto data = resolveImage(spec);
  if (!data.ok()) return data.error();
  protocol::ImagePullSpec pull;
  // Copies only the TransportConfig part of spec, so that the pull uses the same settings as the
  // resolve.
  static_cast<protocol::TransportConfig&>(pull) = spec;
  pull.Image = spec.Image;
  pull.TargetPath = target;
  pull.Layers = data->Layers;
  auto body = httpPostRequest("/image/pulllayers", protocol::Encode(pull));
  return body.ok() ? base::Error() : body.error();
}

}  // namespace

// Folds the diff digests in list order, so swapping two layers changes the result. One layer gives
// its own digest and no layers an empty string; for A, B, C the result is the SHA-256 of "X C",
// where X is the "sha256:" text computed from "A B".
std::string getChainID(const std::vector<protocol::Layer>& layers) {
  std::string chain;
  for (const auto& l : layers) {
    if (chain.empty()) {
      chain = l.Diff.Digest;
      continue;
    }
    std::string text = chain + " " + l.Diff.Digest;
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    chain = "sha256:";
    for (unsigned i = 0; i < len; ++i) {
      chain += hex[md[i] >> 4];
      chain += hex[md[i] & 15];
    }
  }
  return chain;
}

// Adds 40 percent to the summed diff sizes, then 256 bytes for each 4096-byte block begun, and
// rounds up to units of 1048576 bytes. For 10,000,000 bytes q is 13,999,999, the blocks add 256 *
// 3418 = 875,008, and 14,875,007 / 1048576 + 1 gives 15. An empty list gives 1.
int64_t sizeFigure(const std::vector<protocol::Layer>& layers) {
  int64_t total = 0;
  for (const auto& l : layers) total += l.Diff.Size;
  int64_t q = (140 * total - 1) / 100;
  return (q + 256 * (q / 4096 + 1)) / 1048576 + 1;
}

base::Error RunClientCmd(const std::vector<std::string>& args) {
  base::FlagSet resolveFlags("resolve", base::FlagErrorHandling::Exit);
  base::FlagSet pullFlags("pull", base::FlagErrorHandling::Exit);
  for (auto* fs : {&resolveFlags, &pullFlags}) {
    fs->StringVar(&inputImageName, "image", "", "Image name.");
    fs->BoolVar(&inputInsecure, "insecure", false, "Skips TLS verification");
    fs->StringVar(&inputUsername, "user", "", "Image registry username.");
    fs->StringVar(&inputPasswd, "passwd", "", "Image registry password.");
  }
  std::string* target = pullFlags.String("target", "", "Target directory.");

  if (args.size() < 2) {
    std::fputs("Available subcommands: resolve, pull\n", stderr);
    return base::New("insufficient args");
  }
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (args[1] == "pull") {
    (void)pullFlags.Parse(rest);
    if (inputImageName.empty() || target->empty()) return base::New("-image and -target fields are mandatory.");
    return doPullCmd(*target);
  }
  if (args[1] == "resolve") {
    (void)resolveFlags.Parse(rest);
    if (inputImageName.empty()) return base::New("-image field is mandatory.");
    return doResolveCmd();
  }
  std::fputs("Available subcommands: resolve, pull\n", stderr);
  return base::Errorf("%s is not a valid command", args[1]);
}

}  // namespace korvane::client
