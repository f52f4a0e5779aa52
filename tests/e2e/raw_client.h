#pragma once
// A gRPC client that knows nothing of the project's messages: it sends and
// receives raw protobuf bytes through the generic stub, and reads answers
// with protobuf's unknown-field parser.
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

namespace e2e {

struct RawAnswer {
  grpc::Status status;
  std::string body;
};

RawAnswer RawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method, const std::string& request);
// One request on a bidirectional stream and its first answer.
RawAnswer RawBidiOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request);

// Length-delimited field `number` with `payload`, encoded by hand.
std::string Field(int number, const std::string& payload);
// Reads the fields of an encoded message.
std::unique_ptr<google::protobuf::UnknownFieldSet> Fields(const std::string& bytes);
// The service names of a reflection list_services answer.
std::vector<std::string> ListedServices(const std::string& response);

}  // namespace e2e
