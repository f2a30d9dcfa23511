/*
 * Starts the plugin: reads the command line, wraps the handlers in middlewares and passes their
 * adapters to the gRPC plugin server. SetArgs stores what ParseFlags reads, so it has to run
 * first. Manage is the full path, with the default middlewares put in before Serve and the tracer
 * shut down after it.
 */
#include "sdk/backend/serve.h"

#include <cstdio>
#include <cstdlib>

#include "sdk/backend/adapters.h"
#include "sdk/backend/grpcplugin/grpcplugin.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middlewares.h"
#include "sdk/backend/tracing/setup.h"
#include "sdk/core/format.h"

namespace sdk::backend {
namespace {

// Never destroyed, so references from Args stay usable while the process exits. There is no lock:
// set the arguments before other threads read them.
std::vector<std::string>& ArgStore() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

struct FlagDef {
  const char* name;
  const char* help;
  // The member to set, which lets ParseFlags treat all flags in one loop.
  bool Flags::*field;
};
constexpr FlagDef kFlags[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};

void Usage(const std::string& prog) {
  std::string out = "Usage of " + prog + ":\n";
  for (const auto& f : kFlags) out += std::string("  -") + f.name + "\n    \t" + f.help + "\n";
  std::fputs(out.c_str(), stderr);
}

}  // namespace

void SetArgs(int argc, char** argv) { ArgStore().assign(argv, argv + argc); }

const std::vector<std::string>& Args() { return ArgStore(); }

// Stops at the first argument that is no flag, at a lone - or after --. One dash or two are the
// same. A value must be joined with =: -standalone=false turns it off, but -standalone false turns
// it on and ends the flags there. Given twice, the last counts. Help exits with 0 and a bad flag
// with 2, so this may not return.
Flags ParseFlags() {
  Flags flags;
  const auto& args = Args();
  std::string prog = args.empty() ? "plugin" : args[0];
  for (std::size_t i = 1; i < args.size(); i++) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      Usage(prog);
      std::exit(0);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      Usage(prog);
      std::exit(2);
    }
    bool v = true;
    if (has_value) {
      auto b = core::ParseBool(value);
      if (!b) {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -%s: parse error\n", value.c_str(),
                     name.c_str());
        Usage(prog);
        std::exit(2);
      }
      v = *b;
    }
    flags.*(def->field) = v;
  }
  return flags;
}

core::Result<grpcplugin::ServeOpts> GRPCServeOpts(ServeOpts opts) {
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = opts.QueryDataHandler;
  handlers->QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  handlers->CheckHealthHandler = opts.CheckHealthHandler;
  handlers->CallResourceHandler = opts.CallResourceHandler;
  handlers->StreamHandler = opts.StreamHandler;
  handlers->AdmissionHandler = opts.AdmissionHandler;
  // ConversionHandler wins when both are set.
  handlers->ConversionHandler = opts.ConversionHandler ? opts.ConversionHandler : opts.QueryConversionHandler;
  auto chain = HandlerFromMiddlewares(handlers, opts.HandlerMiddlewares);
  if (!chain.ok()) return core::Wrap(chain.error(), "failed to create handler with middlewares");
  HandlerPtr h = *chain;

  grpcplugin::ServeOpts out;
  // The adapters share the whole chain h, but most are built only if the caller set the matching
  // handler in opts. Diagnostics is built even without a health handler.
  out.diagnostics = std::make_shared<DiagnosticsAdapter>(h);
  if (opts.CallResourceHandler) out.resource = std::make_shared<ResourceAdapter>(h);
  if (opts.QueryDataHandler) out.data = std::make_shared<DataAdapter>(h);
  if (opts.StreamHandler) out.stream = std::make_shared<StreamAdapter>(h);
  // Admission and conversion adapters are not built: this plugin serves
  // neither, and the gRPC server answers their methods as unknown.
  for (auto& [name, svc] : opts.ExtraPlugins) out.extra_plugins.emplace_back(name, svc);
  GRPCSettings settings = opts.GRPCSettings;
  // Captures settings by value, because the factory is kept in out and outlives this call. With no
  // size set, sending keeps gRPC's own limit, while receiving gets 16 MiB in place of gRPC's usual
  // 4.
  out.server_factory = [settings](grpc::ServerBuilder& b) {
    if (settings.MaxSendMsgSize > 0) b.SetMaxSendMessageSize(settings.MaxSendMsgSize);
    b.SetMaxReceiveMessageSize(settings.MaxReceiveMsgSize > 0 ? settings.MaxReceiveMsgSize
                                                              : 16 * 1024 * 1024);
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
    interceptors.push_back(grpcplugin::NewServerMetricsInterceptorFactory());
    b.experimental().SetInterceptorCreators(std::move(interceptors));
  };
  return out;
}

core::Error Serve(ServeOpts opts) {
  auto g = GRPCServeOpts(std::move(opts));
  if (!g.ok()) return g.error();
  return grpcplugin::Serve(std::move(g).value());
}

core::Error Manage(const std::string& plugin_id, ServeOpts opts) {
  // A new thread inherits its creator's signal mask, so this goes ahead of the steps that may
  // start threads.
  grpcplugin::BlockTerminationSignals();
  auto defaults = DefaultHandlerMiddlewares();
  if (!defaults.ok()) return core::Wrap(defaults.error(), "failed to create handler with middlewares");
  std::vector<HandlerMiddleware> mws = std::move(defaults).value();
  mws.insert(mws.end(), opts.HandlerMiddlewares.begin(), opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(mws);
  Flags flags = ParseFlags();
  if (flags.standalone) {
    log::DefaultLogger().Warn(
        "Standalone mode is not available in this build; serving through the host handshake",
        {"pluginId", plugin_id});
  }
  // Kept in err so that the tracer is shut down whether or not serving failed.
  core::Error err = Serve(std::move(opts));
  tracing::ShutdownTracer();
  return err;
}

}  // namespace sdk::backend
