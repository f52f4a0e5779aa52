#pragma once
// The fake metadata API of Log Analytics: the schema of a workspace, another
// resource or an Application Insights component, the way the query editor
// asks for it:
//
//   GET /v1/workspaces/{workspace}/metadata
//   GET /v1/subscriptions/.../metadata           a workspace or resource by path
//   GET /v1/apps/{app}/metadata
//
// A path naming microsoft.insights/components gets the component answer,
// every other the workspace answer. Requests without a bearer token are
// refused the way the service refuses them. The answer may be sent in a
// chosen Content-Encoding, or as a compression bomb.
#include <cstddef>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kv::fakeazure {

class Server;

inline constexpr char kDefaultWorkspaceMetadataFixture[] = "loganalytics/metadata_workspace.json";
inline constexpr char kDefaultComponentMetadataFixture[] = "loganalytics/metadata_component.json";

class LogsMetadata {
 public:
  explicit LogsMetadata(Server& server);

  void SetWorkspaceAnswer(std::string body);
  void SetComponentAnswer(std::string body);
  // The Content-Encoding of every answer: "" for none, "gzip", "deflate" (a
  // raw DEFLATE stream, as the metadata API sends it) or "br"; any other
  // name ("compress") is announced with the body left as it is.
  void SetEncoding(std::string encoding);
  // When positive, every answer is a gzip body of about a thousandth of
  // this size that expands to `decoded_bytes` blanks.
  void SetBomb(size_t decoded_bytes);

 private:
  void install();

  Server& server_;
  std::mutex mu_;
  std::string workspace_;
  std::string component_;
  std::string encoding_;
  size_t bomb_bytes_ = 0;
  std::string bomb_;  // the encoded bomb of bomb_bytes_
};

}  // namespace kv::fakeazure
