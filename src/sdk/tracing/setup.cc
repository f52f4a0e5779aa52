/*
 * Builds the tracing pipeline from the options and installs it for the whole process. The sampler
 * goes into the provider together with a batch processor, which owns the OTLP exporter, so ended
 * spans flow from provider to queue to collector. An empty address switches exporting off and
 * yields a no-op provider.
 */
#include "sdk/tracing/setup.h"

#include "base/format.h"
#include "sdk/tracing/otlp_exporter.h"

namespace kv::sdk::tracing {

Result<SamplerPtr> NewSampler(const Opts& opts, const log::Logger& logger) {
  const std::string& type = opts.sampler_type;
  SamplerPtr root;
  if (type.empty() || type == "const") {
    // A nonzero parameter means on, so 0.1 samples everything here and not a tenth. An empty type
    // is treated the same way.
    root = opts.sampler_param != 0 ? AlwaysOn() : AlwaysOff();
  } else if (type == "probabilistic") {
    root = TraceIDRatioBased(opts.sampler_param);
  } else if (type == "rateLimiting") {
    root = RateLimiting(opts.sampler_param);
  } else if (type == "remote") {
    // Sampling strategies are not fetched from a remote service; the
    // parameter is the initial ratio such a sampler starts with.
    logger.Warn("Remote sampling is not available, sampling with the sampler parameter as ratio",
                {"samplerRemoteURL", opts.sampler_remote_url, "samplerParam", opts.sampler_param});
    root = TraceIDRatioBased(opts.sampler_param);
  } else {
    return Fail("invalid sampler type " + base::Quote(type));
  }
  // The configured sampler decides for root spans only; spans with a valid parent follow that
  // parent, whichever type was chosen.
  return ParentBased(std::move(root));
}

Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const Opts& opts, const log::Logger& logger) {
  // Returns before the sampler options are looked at, so an invalid sampler type is not reported
  // while the address is empty.
  if (opts.address.empty()) return TracerProvider::NoOp();
  auto sampler = NewSampler(opts, logger);
  if (!sampler) return Fail(Error::Wrap("new trace provider", sampler.error()));
  ProviderOptions po;
  po.sampler = *sampler;
  po.resource = opts.resource;
  // The timeout is not given here, so the exporter's default of 10 seconds applies to each export.
  auto exporter = std::make_shared<OTLPExporter>(OTLPExporterOptions{opts.address, opts.resource});
  po.processors.push_back(std::make_shared<BatchSpanProcessor>(std::move(exporter), opts.batch));
  return std::make_shared<TracerProvider>(std::move(po));
}

Status InitGlobalTracer(const Opts& opts, const log::Logger& logger) {
  auto provider = NewTracerProvider(opts, logger);
  if (!provider) return Fail(provider.error());
  // Without an address the trace context still travels in the W3C form.
  auto propagator = NewPropagatorFormat(opts.address.empty() ? "w3c" : opts.propagation);
  if (!propagator) return Fail(Error::Wrap("new propagator format", propagator.error()));
  // Both globals are set only after both objects were built, so a failure leaves the previous
  // provider and propagator in place.
  SetTracerProvider(*provider);
  SetTextMapPropagator(*propagator);
  return {};
}

}  // namespace kv::sdk::tracing
