/*
 * Wraps a tracer provider so that starting a span also labels the current thread for CPU profiles.
 * The inner tracer creates the span; the wrapper then records the profile root and the labels in
 * the returned context and copies the labels to the thread. Descendants find their root through
 * that context, so it has to be passed on to them. Ending a span puts its parent's labels back on
 * the thread that calls End, so spans should end on their starting thread, innermost first.
 */
#include "sdk/backend/tracing/profiling_span.h"

#include "sdk/backend/tracing/profile_labels.h"

namespace sdk::backend::tracing {
namespace {

// The first labelled span of a context chain, which its descendants are reported under.
struct ProfileRoot {
  std::string span_id;
  std::string name;
};

const core::ContextKey<ProfileRoot> kProfileRoot("tracing.profileRoot");

class ProfilingSpan : public Span {
 public:
  ProfilingSpan(std::shared_ptr<Span> inner, ProfileLabels parent_labels)
      : inner_(std::move(inner)), parent_labels_(std::move(parent_labels)) {}
  void SetAttributes(const std::vector<Attribute>& attrs) override { inner_->SetAttributes(attrs); }
  void AddEvent(const std::string& name, const std::vector<Attribute>& attrs) override {
    inner_->AddEvent(name, attrs);
  }
  void SetErrorStatus(const std::string& description) override { inner_->SetErrorStatus(description); }
  void RecordError(const core::Error& err) override { inner_->RecordError(err); }
  void End() override {
    inner_->End();
    SetThreadProfileLabels(parent_labels_);
  }
  SpanContext Context() const override { return inner_->Context(); }
  bool IsRecording() const override { return inner_->IsRecording(); }

 private:
  std::shared_ptr<Span> inner_;
  ProfileLabels parent_labels_;
};

class ProfilingTracer : public Tracer {
 public:
  explicit ProfilingTracer(std::shared_ptr<Tracer> inner) : inner_(std::move(inner)) {}

  std::pair<core::Context, std::shared_ptr<Span>> Start(const core::Context& ctx, const std::string& name,
                                                        const std::vector<Attribute>& attrs) override {
    return StartWithKind(ctx, name, SpanKind::kInternal, attrs);
  }

  std::pair<core::Context, std::shared_ptr<Span>> StartWithKind(
      const core::Context& ctx, const std::string& name, SpanKind kind,
      const std::vector<Attribute>& attrs) override {
    auto [c, span] = inner_->StartWithKind(ctx, name, kind, attrs);
    SpanContext sc = span->Context();
    bool sampled = sc.IsSampled();
    // Such a span has no label to offer. It is returned unwrapped, so it does not become a root
    // and its End leaves the thread's labels alone.
    if (!sampled && name.empty()) return {c, span};
    std::string id = sc.SpanIDHex();
    const ProfileRoot* root = ctx.Value(kProfileRoot);
    // Only the local context is consulted, so a span continuing a remote trace is a root here as
    // well.
    bool is_root = root == nullptr;
    ProfileRoot recorded = is_root ? ProfileRoot{id, name} : *root;
    if (is_root) {
      c = c.WithValue(kProfileRoot, recorded);
      span->SetAttributes({{"kelvane.profile.id", id}});
    }
    // Taken from the context, not from the thread: End restores what ctx says, whatever the thread
    // carried before.
    ProfileLabels parent = ProfileLabelsFromContext(ctx);
    ProfileLabels labels = parent;
    // Under a root named query, a sampled child named fetch is still labelled query with the
    // root's span ID. Its trace ID comes from the parent's labels, since only a root sets it.
    if (!name.empty()) labels.span_name = recorded.name;
    if (sampled) labels.span_id = recorded.span_id;
    if (sampled && is_root) labels.trace_id = sc.TraceIDHex();
    c = ContextWithProfileLabels(c, labels);
    SetThreadProfileLabels(labels);
    return {c, std::make_shared<ProfilingSpan>(std::move(span), std::move(parent))};
  }

 private:
  std::shared_ptr<Tracer> inner_;
};

class ProfilingProvider : public TracerProvider {
 public:
  explicit ProfilingProvider(std::shared_ptr<TracerProvider> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Tracer> GetTracer(const std::string& name) override {
    return std::make_shared<ProfilingTracer>(inner_->GetTracer(name));
  }
  core::Error Shutdown(const core::Context& ctx) override { return inner_->Shutdown(ctx); }
  bool IsNoop() const override { return inner_->IsNoop(); }

 private:
  std::shared_ptr<TracerProvider> inner_;
};

}  // namespace

std::shared_ptr<TracerProvider> NewProfilingTracerProvider(std::shared_ptr<TracerProvider> inner) {
  return std::make_shared<ProfilingProvider>(std::move(inner));
}

}  // namespace sdk::backend::tracing
