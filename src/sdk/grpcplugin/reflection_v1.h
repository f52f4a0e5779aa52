#pragma once
// The stable (v1) gRPC server reflection service over the process's
// generated descriptor pool; the older v1alpha service comes with gRPC.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "grpc/reflection/v1/reflection.grpc.pb.h"

namespace kv::sdk::grpcplugin {

class ReflectionV1Server final : public grpc::reflection::v1::ServerReflection::Service {
 public:
  // `services`: the full names of the services on the server.
  explicit ReflectionV1Server(std::vector<std::string> services,
                              const google::protobuf::DescriptorPool* pool =
                                  google::protobuf::DescriptorPool::generated_pool())
      : services_(std::move(services)), pool_(pool) {}

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<grpc::reflection::v1::ServerReflectionResponse,
                               grpc::reflection::v1::ServerReflectionRequest>* stream) override;

  // Answers one request; `sent` holds the files already sent on the stream.
  grpc::reflection::v1::ServerReflectionResponse Answer(const grpc::reflection::v1::ServerReflectionRequest& request,
                                                        std::vector<std::string>* sent) const;

 private:
  std::vector<std::string> services_;
  const google::protobuf::DescriptorPool* pool_;
};

}  // namespace kv::sdk::grpcplugin
