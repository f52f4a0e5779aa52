/*
 * Sends hand-encoded protobuf messages to a gRPC method given by name and returns the raw answer
 * with its status. Both call functions drive gRPC's asynchronous generic stub as if it were
 * blocking: each starts an operation, waits for its tag on a private completion queue, and drains
 * that queue before returning. Field builds request bytes, while Fields and ListedServices take
 * answers apart by field number, without generated message classes.
 */
#include "raw_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>

namespace e2e {

namespace {

// Joins the slices of a received buffer, which may hold the message in several pieces. A buffer
// that cannot be dumped gives an empty string.
std::string bufferText(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The slice copies the text, so the caller's string need not outlive the call.
grpc::ByteBuffer bufferOf(const std::string& text) {
  grpc::Slice slice(text);
  return grpc::ByteBuffer(&slice, 1);
}

// Waits up to 10 seconds for one event. True only if it is the wanted tag and the operation
// succeeded; a read on a stream that has ended completes with ok false.
bool await(grpc::CompletionQueue& cq, void* want) {
  void* tag = nullptr;
  bool ok = false;
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  if (cq.AsyncNext(&tag, &ok, deadline) != grpc::CompletionQueue::GOT_EVENT) return false;
  return tag == want && ok;
}

}  // namespace

RawAnswer RawUnary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                   const std::string& request) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::CompletionQueue cq;
  const grpc::ByteBuffer req = bufferOf(request);
  auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
  call->StartCall();
  grpc::ByteBuffer resp;
  RawAnswer answer;
  call->Finish(&resp, &answer.status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // No timeout is needed here, because the deadline on the context makes Finish complete.
  cq.Next(&tag, &ok);
  answer.body = bufferText(resp);
  cq.Shutdown();
  // A completion queue must be shut down and drained before it is destroyed.
  while (cq.Next(&tag, &ok)) {
  }
  return answer;
}

// Runs start, write, read and half-close one after another, with tags 1 to 4. Once a step fails
// the rest are skipped, but Finish still runs, since it alone delivers the server's status.
RawAnswer RawBidiOnce(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                      const std::string& request) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::CompletionQueue cq;
  RawAnswer answer;
  auto call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  bool fine = await(cq, reinterpret_cast<void*>(1));
  if (fine) {
    call->Write(bufferOf(request), reinterpret_cast<void*>(2));
    fine = await(cq, reinterpret_cast<void*>(2));
  }
  grpc::ByteBuffer resp;
  if (fine) {
    call->Read(&resp, reinterpret_cast<void*>(3));
    fine = await(cq, reinterpret_cast<void*>(3));
  }
  if (fine) {
    answer.body = bufferText(resp);
    call->WritesDone(reinterpret_cast<void*>(4));
    await(cq, reinterpret_cast<void*>(4));
  }
  call->Finish(&answer.status, reinterpret_cast<void*>(5));
  void* tag = nullptr;
  bool ok = false;
  // Discards events of earlier steps that arrive late, until Finish's tag 5 appears or 10 seconds
  // pass without an event.
  while (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(10)) ==
             grpc::CompletionQueue::GOT_EVENT &&
         tag != reinterpret_cast<void*>(5)) {
  }
  // A server may close the stream with OK without answering; this keeps that from looking like a
  // success.
  if (!fine && answer.status.ok()) answer.status = grpc::Status(grpc::StatusCode::INTERNAL, "stream step failed");
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return answer;
}

std::string Field(int number, const std::string& payload) {
  std::string out;
  auto varint = [&out](uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  // The key is the field number shifted left by three, plus wire type 2 for length-delimited data.
  // Field(1, "ab") gives the bytes 0A 02 61 62; a length of 300 takes two bytes, AC 02.
  varint(static_cast<uint64_t>(number) << 3 | 2);
  varint(payload.size());
  out += payload;
  return out;
}

std::unique_ptr<google::protobuf::UnknownFieldSet> Fields(const std::string& bytes) {
  auto set = std::make_unique<google::protobuf::UnknownFieldSet>();
  set->ParseFromString(bytes);
  return set;
}

// Walks three levels of the reflection answer: field 6 holds the service list, its field 1 each
// service, and field 1 of that the name. Another kind of answer, such as an error, gives an empty
// list.
std::vector<std::string> ListedServices(const std::string& response) {
  std::vector<std::string> names;
  const auto top = Fields(response);
  for (int i = 0; i < top->field_count(); ++i) {
    if (top->field(i).number() != 6 || top->field(i).type() != google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
      continue;
    }
    const auto list = Fields(top->field(i).length_delimited());
    for (int j = 0; j < list->field_count(); ++j) {
      if (list->field(j).number() != 1) continue;
      const auto service = Fields(list->field(j).length_delimited());
      for (int k = 0; k < service->field_count(); ++k) {
        if (service->field(k).number() == 1) names.push_back(service->field(k).length_delimited());
      }
    }
  }
  return names;
}

}  // namespace e2e
