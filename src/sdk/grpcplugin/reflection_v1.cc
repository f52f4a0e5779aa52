/*
 * Answers reflection queries from a descriptor pool and a fixed list of service names.
 * ServerReflectionInfo reads requests one at a time and passes each to Answer, together with the
 * stream's list of files already sent; addFile extends that list, so a file goes out at most once
 * per stream. A failed lookup becomes an error inside the response, and the stream continues with
 * the next request.
 */
#include "sdk/grpcplugin/reflection_v1.h"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>

namespace kv::sdk::grpcplugin {

namespace {

namespace v1 = grpc::reflection::v1;
using google::protobuf::FileDescriptor;

void setError(v1::ServerReflectionResponse* resp, grpc::StatusCode code, const std::string& message) {
  resp->mutable_error_response()->set_error_code(static_cast<int32_t>(code));
  resp->mutable_error_response()->set_error_message(message);
}

// The file and its dependencies that were not sent on this stream yet.
void addFile(const FileDescriptor* file, v1::FileDescriptorResponse* out, std::vector<std::string>* sent) {
  // The walk that listed a file also handles its dependencies, so stopping here loses none of
  // them. Asking again for a file already sent gives a response with an empty file list.
  if (std::find(sent->begin(), sent->end(), file->name()) != sent->end()) return;
  sent->push_back(file->name());
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  out->add_file_descriptor_proto(proto.SerializeAsString());
  // If a imports b and c, and both import d, the order is a, b, d, c.
  for (int i = 0; i < file->dependency_count(); ++i) addFile(file->dependency(i), out, sent);
}

}  // namespace

v1::ServerReflectionResponse ReflectionV1Server::Answer(const v1::ServerReflectionRequest& request,
                                                        std::vector<std::string>* sent) const {
  v1::ServerReflectionResponse resp;
  resp.set_valid_host(request.host());
  *resp.mutable_original_request() = request;
  auto sendFile = [&](const FileDescriptor* file, const char* missing) {
    if (!file) {
      setError(&resp, grpc::StatusCode::NOT_FOUND, missing);
      return;
    }
    addFile(file, resp.mutable_file_descriptor_response(), sent);
  };
  switch (request.message_request_case()) {
    case v1::ServerReflectionRequest::kListServices:
      for (const auto& name : services_) resp.mutable_list_services_response()->add_service()->set_name(name);
      break;
    case v1::ServerReflectionRequest::kFileByFilename:
      sendFile(pool_->FindFileByName(request.file_by_filename()), "File not found.");
      break;
    case v1::ServerReflectionRequest::kFileContainingSymbol:
      sendFile(pool_->FindFileContainingSymbol(request.file_containing_symbol()), "Symbol not found.");
      break;
    case v1::ServerReflectionRequest::kFileContainingExtension: {
      const auto* type = pool_->FindMessageTypeByName(request.file_containing_extension().containing_type());
      if (!type) {
        setError(&resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      const auto* ext =
          pool_->FindExtensionByNumber(type, request.file_containing_extension().extension_number());
      // The file sent is the one that declares the extension, which may differ from the file of
      // the extended type.
      sendFile(ext ? ext->file() : nullptr, "Extension not found.");
      break;
    }
    case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const auto* type = pool_->FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (!type) {
        setError(&resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        break;
      }
      std::vector<const google::protobuf::FieldDescriptor*> exts;
      pool_->FindAllExtensions(type, &exts);
      auto* numbers = resp.mutable_all_extension_numbers_response();
      // A type without extensions still gets its name back, with no numbers.
      numbers->set_base_type_name(type->full_name());
      for (const auto* e : exts) numbers->add_extension_number(e->number());
      break;
    }
    // Also reached when the request has no query field set.
    default:
      setError(&resp, grpc::StatusCode::UNIMPLEMENTED, "The server does not support this request.");
      break;
  }
  return resp;
}

grpc::Status ReflectionV1Server::ServerReflectionInfo(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<v1::ServerReflectionResponse, v1::ServerReflectionRequest>* stream) {
  std::vector<std::string> sent;
  v1::ServerReflectionRequest request;
  while (stream->Read(&request)) {
    // A failed write means the stream is broken, so no further request is read.
    if (!stream->Write(Answer(request, &sent))) break;
  }
  return grpc::Status::OK;
}

}  // namespace kv::sdk::grpcplugin
