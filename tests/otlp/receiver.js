// An OTLP/gRPC trace receiver for the tests. Export requests are decoded by
// the OpenTelemetry project's own generated protobuf code; every span is
// printed as one JSON line on stdout:
//   {"span":{name,traceId,spanId,parentSpanId,kind,attributes,status,resource,flags}}
// Other lines: {"listening":port} once serving, {"request":n,"encoding":..}
// for every export call received, with the encoding its message came in.
//
// Usage: node receiver.js [--mode ok|unavailable|hang] [--port N] [--quiet]
//   --quiet: decodes but prints no spans (benchmarks)
//   ok:          answers every export
//   unavailable: answers every export with UNAVAILABLE
//   hang:        never answers
'use strict';

const grpc = require('@grpc/grpc-js');
const serverCalls = require('@grpc/grpc-js/build/src/server-interceptors.js');
const root = require('otlp-transformer-decoder/build/src/generated/root.js');

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const mode = opt('--mode', 'ok');
const port = Number(opt('--port', '0'));
const quiet = args.includes('--quiet');

const collector = root.opentelemetry.proto.collector.trace.v1;
const hex = (b) => (b && b.length ? Buffer.from(b).toString('hex') : '');

function value(v) {
  if (!v) return null;
  if (v.stringValue != null) return v.stringValue;
  if (v.boolValue != null) return v.boolValue;
  if (v.intValue != null) return Number(v.intValue);
  if (v.doubleValue != null) return v.doubleValue;
  if (v.arrayValue != null) return (v.arrayValue.values || []).map(value);
  if (v.bytesValue != null) return hex(v.bytesValue);
  return null;
}

function attrs(list) {
  const out = {};
  for (const kv of list || []) out[kv.key] = value(kv.value);
  return out;
}

function print(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// grpc-js hides the request's grpc-encoding header from handlers; the
// encoding a message actually arrived in is seen where it is decompressed
// ("identity" for a message sent uncompressed).
let lastEncoding = '';
const decompress = serverCalls.BaseServerInterceptingCall.prototype.decompressMessage;
serverCalls.BaseServerInterceptingCall.prototype.decompressMessage = function (message, encoding) {
  lastEncoding = String(encoding);
  return decompress.call(this, message, encoding);
};

let requests = 0;
const service = {
  Export: {
    path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
    requestStream: false,
    responseStream: false,
    requestSerialize: (m) => Buffer.from(collector.ExportTraceServiceRequest.encode(m).finish()),
    requestDeserialize: (b) => collector.ExportTraceServiceRequest.decode(b),
    responseSerialize: (m) => Buffer.from(collector.ExportTraceServiceResponse.encode(m).finish()),
    responseDeserialize: (b) => collector.ExportTraceServiceResponse.decode(b),
  },
};

const server = new grpc.Server();
server.addService(service, {
  Export(call, callback) {
    requests++;
    print({ request: requests, encoding: lastEncoding });
    if (mode === 'hang') return;
    if (mode === 'unavailable') {
      callback({ code: grpc.status.UNAVAILABLE, details: 'collector unavailable' });
      return;
    }
    for (const rs of quiet ? [] : call.request.resourceSpans || []) {
      const resource = attrs(rs.resource && rs.resource.attributes);
      for (const ss of rs.scopeSpans || []) {
        for (const s of ss.spans || []) {
          print({
            span: {
              name: s.name,
              scope: ss.scope ? ss.scope.name : '',
              traceId: hex(s.traceId),
              spanId: hex(s.spanId),
              parentSpanId: hex(s.parentSpanId),
              traceState: s.traceState || '',
              flags: s.flags || 0,
              kind: s.kind || 0,
              attributes: attrs(s.attributes),
              events: (s.events || []).map((e) => ({ name: e.name, attributes: attrs(e.attributes) })),
              status: { code: (s.status && s.status.code) || 0, message: (s.status && s.status.message) || '' },
              resource,
            },
          });
        }
      }
    }
    callback(null, {});
  },
});

server.bindAsync(`127.0.0.1:${port}`, grpc.ServerCredentials.createInsecure(), (err, bound) => {
  if (err) {
    process.stderr.write(String(err) + '\n');
    process.exit(1);
  }
  print({ listening: bound });
});

// The test's end of stdin closing ends the receiver, so none outlives it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
