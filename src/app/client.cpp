/*
 * Runs the resolve and pull subcommands as HTTP requests over the service's Unix socket.
 * RunClientCmd parses the flags into variables shared by the file, and ResolveRecord builds the
 * request record from them, so parsing must come first. Resolve prints a chain ID and a size; pull
 * also resolves first, then posts the layers it got together with the target directory. Errors
 * travel back to the caller, and transport and decoding failures are printed on the spot as well.
 */
#include "app/client.h"

#include <cstdio>

#include "base/flags.h"
#include "httpc/client.h"
#include "oci/digest.h"
#include "api/protocol/endpoint.h"
#include "api/protocol/records.h"

namespace korvane::app {

namespace {

// Both flag sets write to these variables, but only the chosen subcommand's set is parsed.
std::string inputImageName;
bool inputInsecure = false;
std::string inputUsername;
std::string inputPasswd;

void Say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // Without the flush, output to a pipe or file would sit in the buffer until it fills or the
  // process exits.
  std::fflush(stdout);
}

// Posts body to the service over its Unix socket; on 200 returns the answer
// body. No time-out: the service may take as long as a pull takes.
base::Result<std::string> httpPostRequest(const std::string& path, const std::string& body) {
  httpc::TransportOptions opts;
  opts.UnixSocketPath = api::protocol::kSocketPath;
  auto client = httpc::Client::New(std::move(opts));
  httpc::Request req;
  req.Method = "POST";
  req.URL = "http://unix" + path;
  req.Headers.Set("Content-Type", "application/octet-stream");
  req.Body = body;
  req.Ctx = base::Context::Background();
  auto resp = client->Do(req);
  if (!resp.ok()) {
    Say(base::Sprintf("POST request failed. Err {}\n", resp.error()));
    return resp.error();
  }
  // Read before the status is checked, because an answer other than 200 carries the encoded error
  // type and message in its body.
  auto answer = base::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if (!answer.ok()) {
    Say(base::Sprintf("Error reading http response. Err {}\n", answer.error()));
    return answer.error();
  }
  if ((*resp)->Status != 200) {
    auto [type, msg] = api::protocol::DecodeError(*answer);
    return base::Wrapf(api::protocol::Error{type, msg}.AsError(), "Http request failed. Code {}",
                       static_cast<int64_t>((*resp)->Status));
  }
  return std::move(answer).value();
}

api::protocol::ImageResolveSpec ResolveRecord() {
  api::protocol::ImageResolveSpec spec;
  spec.Image = inputImageName;
  spec.InsecureSkipVerify = inputInsecure;
  // A password given without a user name is not sent.
  if (!inputUsername.empty()) {
    spec.Auth.UserName = inputUsername;
    spec.Auth.Password = inputPasswd;
  }
  return spec;
}

base::Result<api::protocol::ResolvedImageData> resolveImage(const api::protocol::ImageResolveSpec& spec) {
  auto body = httpPostRequest("/image/resolve", api::protocol::Encode(spec));
  if (!body.ok()) return body.error();
  api::protocol::ResolvedImageData data;
  if (auto err = api::protocol::Decode(*body, data)) {
    Say(base::Sprintf("Error unmarshalling http response data. Err {}\n", err));
    return err;
  }
  return data;
}

base::Error doResolveCmd() {
  auto data = resolveImage(ResolveRecord());
  if (!data.ok()) return data.error();
  Say(base::Sprintf("{} {}\n", getChainID(data->Layers), SizeFigure(data->Layers)));
  return base::Error();
}

// One record serves both requests, so the layers are pulled with the image name and transport
// settings they were resolved with.
base::Error doPullCmd(const std::string& target) {
  auto spec = ResolveRecord();
  auto data = resolveImage(spec);
  if (!data.ok()) return data.error();
  api::protocol::ImagePullSpec pull;
  // This assigns only the TransportConfig part of pull; the image name lies outside that
  // assignment and is copied separately.
  static_cast<api::protocol::TransportConfig&>(pull) = spec;
  pull.Image = spec.Image;
  pull.TargetPath = target;
  pull.Layers = data->Layers;
  auto body = httpPostRequest("/image/pulllayers", api::protocol::Encode(pull));
  // Status 200 is the whole result; the answer's body is not looked at.
  return body.ok() ? base::Error() : body.error();
}

}  // namespace

std::string getChainID(const std::vector<oci::Layer>& layers) {
  std::vector<std::string> diffIDs;
  diffIDs.reserve(layers.size());
  // The order of the layers must be kept, since each step of a chain ID builds on the one before.
  for (const auto& l : layers) diffIDs.push_back(l.Diff.Digest);
  return oci::ChainID(diffIDs);
}

// Takes 1.4 times the summed Diff sizes, adds 256 bytes for each started 4096 bytes and rounds up
// to whole MiB. The -1 keeps an exact multiple from counting as one more block or MiB. For 100 MiB
// of layers, q is 146800639, the addition is 35840 * 256 = 9175040, and the sum of just under
// 148.75 MiB gives 149. With no layers, -1 / 100 truncates to 0 and the result is 1.
int64_t SizeFigure(const std::vector<oci::Layer>& layers) {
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

  // Besides catching a missing subcommand, this makes args.begin() + 2 below a valid position.
  if (args.size() < 2) {
    std::fputs("Available subcommands: resolve, pull\n", stderr);
    return base::New("insufficient args");
  }
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (args[1] == "pull") {
    (void)pullFlags.Parse(rest);
    // A flag given with an empty value is treated like one left out.
    if (inputImageName.empty() || target->empty()) return base::New("-image and -target fields are mandatory.");
    return doPullCmd(*target);
  }
  if (args[1] == "resolve") {
    (void)resolveFlags.Parse(rest);
    if (inputImageName.empty()) return base::New("-image field is mandatory.");
    return doResolveCmd();
  }
  std::fputs("Available subcommands: resolve, pull\n", stderr);
  return base::Errorf("{} is not a valid command", args[1]);
}

}  // namespace korvane::app
