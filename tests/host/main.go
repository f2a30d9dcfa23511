// Command vistrel-host starts a data-source plugin the way Vistrel does
// (go-plugin handshake, optional AutoMTLS) and then relays test commands,
// one JSON object per line on stdin, to the plugin's gRPC server. Answers
// are one JSON object per line on stdout.
//
// Requests and responses of the plugin's own services travel as raw
// protobuf bytes (base64 in JSON), so the tool needs no generated code for
// the plugin protocol and tests stay in charge of the messages.
package main

import (
	"bufio"
	"bytes"
	"context"
	"encoding/base64"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"os/exec"
	"os/signal"
	"sort"
	"sync"
	"syscall"
	"time"

	"github.com/golang/protobuf/proto"
	hclog "github.com/hashicorp/go-hclog"
	plugin "github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/health/grpc_health_v1"
	"google.golang.org/grpc/metadata"
	rpb "google.golang.org/grpc/reflection/grpc_reflection_v1alpha"
	"google.golang.org/grpc/status"
)

// Handshake values the host and the plugin agree on.
var handshake = plugin.HandshakeConfig{
	ProtocolVersion:  2,
	MagicCookieKey:   "vistrel_plugin_type",
	MagicCookieValue: "datasource",
}

// The plugin-set entries are only names to the host: it never dispenses
// them, it dials the services directly over the client connection.
type namedPlugin struct{ plugin.NetRPCUnsupportedPlugin }

func (namedPlugin) GRPCServer(*plugin.GRPCBroker, *grpc.Server) error {
	return errors.New("host side only")
}

func (namedPlugin) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, nil
}

// rawCodec passes already-serialised protobuf messages through unchanged.
type rawCodec struct{}

func (rawCodec) Name() string { return "proto" }

func (rawCodec) Marshal(v interface{}) ([]byte, error) {
	b, ok := v.(*[]byte)
	if !ok {
		return nil, fmt.Errorf("raw codec: cannot marshal %T", v)
	}
	return *b, nil
}

func (rawCodec) Unmarshal(data []byte, v interface{}) error {
	b, ok := v.(*[]byte)
	if !ok {
		return fmt.Errorf("raw codec: cannot unmarshal into %T", v)
	}
	*b = append((*b)[:0], data...)
	return nil
}

// quietPluginLogs keeps go-plugin's own messages but drops its re-logging
// of the plugin's stderr, which already goes verbatim to the log output.
type quietPluginLogs struct{ hclog.Logger }

func (q quietPluginLogs) Named(string) hclog.Logger { return hclog.NewNullLogger() }
func (q quietPluginLogs) ResetNamed(string) hclog.Logger {
	return hclog.NewNullLogger()
}

type command struct {
	Op            string            `json:"op"`
	Service       string            `json:"service"`
	Method        string            `json:"method"`
	Request       string            `json:"request"`
	Stream        bool              `json:"stream"`
	Metadata      map[string]string `json:"metadata"`
	CancelAfterMs int64             `json:"cancel_after_ms"`
	TimeoutMs     int64             `json:"timeout_ms"`
}

type output struct {
	mu  sync.Mutex
	enc *json.Encoder
	w   *bufio.Writer
}

func (o *output) send(v interface{}) {
	o.mu.Lock()
	defer o.mu.Unlock()
	// Encode writes the value and a line feed; a failure here means the
	// test side is gone, and stdin EOF will end the tool.
	_ = o.enc.Encode(v)
	_ = o.w.Flush()
}

func errorAnswer(err error) map[string]interface{} {
	st := status.Convert(err)
	ans := map[string]interface{}{
		"ok":      false,
		"code":    int(st.Code()),
		"message": st.Message(),
	}
	if details, merr := proto.Marshal(st.Proto()); merr == nil {
		ans["details"] = base64.StdEncoding.EncodeToString(details)
	}
	return ans
}

func localError(format string, args ...interface{}) map[string]interface{} {
	return errorAnswer(status.Errorf(codes.InvalidArgument, format, args...))
}

type host struct {
	client *plugin.Client
	conn   *grpc.ClientConn
	grpc   *plugin.GRPCClient
}

func (h *host) ping() map[string]interface{} {
	if err := h.grpc.Ping(); err != nil {
		return errorAnswer(err)
	}
	return map[string]interface{}{"ok": true}
}

func (h *host) health(service string) map[string]interface{} {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	resp, err := grpc_health_v1.NewHealthClient(h.conn).Check(ctx,
		&grpc_health_v1.HealthCheckRequest{Service: service})
	if err != nil {
		return errorAnswer(err)
	}
	return map[string]interface{}{"ok": true, "status": resp.GetStatus().String()}
}

func (h *host) listServices() map[string]interface{} {
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	stream, err := rpb.NewServerReflectionClient(h.conn).ServerReflectionInfo(ctx)
	if err != nil {
		return errorAnswer(err)
	}
	err = stream.Send(&rpb.ServerReflectionRequest{
		MessageRequest: &rpb.ServerReflectionRequest_ListServices{ListServices: "*"},
	})
	// On io.EOF the server has already ended the stream; Recv gives its status.
	if err != nil && err != io.EOF {
		return errorAnswer(err)
	}
	resp, err := stream.Recv()
	if err != nil {
		return errorAnswer(err)
	}
	_ = stream.CloseSend()
	if e := resp.GetErrorResponse(); e != nil {
		return errorAnswer(status.Error(codes.Code(e.GetErrorCode()), e.GetErrorMessage()))
	}
	services := []string{}
	for _, s := range resp.GetListServicesResponse().GetService() {
		services = append(services, s.GetName())
	}
	sort.Strings(services)
	return map[string]interface{}{"ok": true, "services": services}
}

func (h *host) call(cmd *command) map[string]interface{} {
	if cmd.Method == "" {
		return localError("call: missing method")
	}
	req, err := base64.StdEncoding.DecodeString(cmd.Request)
	if err != nil {
		return localError("call: request is not base64: %v", err)
	}

	ctx, cancel := context.WithCancel(context.Background())
	defer cancel()
	if cmd.TimeoutMs > 0 {
		var cancelTimeout context.CancelFunc
		ctx, cancelTimeout = context.WithTimeout(ctx, time.Duration(cmd.TimeoutMs)*time.Millisecond)
		defer cancelTimeout()
	}
	if cmd.CancelAfterMs > 0 {
		timer := time.AfterFunc(time.Duration(cmd.CancelAfterMs)*time.Millisecond, cancel)
		defer timer.Stop()
	}
	if len(cmd.Metadata) > 0 {
		ctx = metadata.NewOutgoingContext(ctx, metadata.New(cmd.Metadata))
	}
	codec := grpc.ForceCodec(rawCodec{})

	if !cmd.Stream {
		var resp []byte
		if err := h.conn.Invoke(ctx, cmd.Method, &req, &resp, codec); err != nil {
			return errorAnswer(err)
		}
		return map[string]interface{}{"ok": true, "response": base64.StdEncoding.EncodeToString(resp)}
	}

	desc := &grpc.StreamDesc{StreamName: cmd.Method, ServerStreams: true}
	stream, err := h.conn.NewStream(ctx, desc, cmd.Method, codec)
	if err != nil {
		return errorAnswer(err)
	}
	if err := stream.SendMsg(&req); err != nil && err != io.EOF {
		return errorAnswer(err)
	}
	if err := stream.CloseSend(); err != nil {
		return errorAnswer(err)
	}
	responses := []string{}
	for {
		var msg []byte
		err := stream.RecvMsg(&msg)
		if err == io.EOF {
			break
		}
		if err != nil {
			// The messages received before the failure still matter to a
			// test of a stream that fails half-way.
			ans := errorAnswer(err)
			ans["responses"] = responses
			return ans
		}
		responses = append(responses, base64.StdEncoding.EncodeToString(msg))
	}
	return map[string]interface{}{"ok": true, "responses": responses}
}

func (h *host) kill() map[string]interface{} {
	h.client.Kill()
	return map[string]interface{}{"ok": true, "exited": h.client.Exited()}
}

func main() {
	pluginPath := flag.String("plugin", "", "path of the plugin executable")
	autoMTLS := flag.Bool("automtls", false, "negotiate mutual TLS with the plugin")
	logPath := flag.String("log", "", "file for the plugin's stderr and the tool's own log (default: stderr)")
	logLevel := flag.String("log-level", "warn", "level of the tool's own log messages")
	startTimeout := flag.Duration("start-timeout", 30*time.Second, "time limit for the plugin's handshake")
	flag.Parse()

	out := &output{w: bufio.NewWriter(os.Stdout)}
	out.enc = json.NewEncoder(out.w)
	out.enc.SetEscapeHTML(false)
	fail := func(err error) {
		out.send(map[string]interface{}{"event": "failed", "error": err.Error()})
		os.Exit(1)
	}
	if *pluginPath == "" || flag.NArg() != 0 {
		fail(errors.New("usage: vistrel-host -plugin <path> [-automtls] [-log <file>]"))
	}

	var logOut io.Writer = os.Stderr
	if *logPath != "" {
		f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			fail(fmt.Errorf("open log: %w", err))
		}
		defer f.Close()
		logOut = f
	}
	// Plugin stderr and the tool's own messages come from different
	// goroutines; whole lines must not interleave.
	logOut = &lockedWriter{w: logOut}

	cmd := exec.Command(*pluginPath)
	// Should the tool itself be killed, the plugin must not outlive it.
	cmd.SysProcAttr = &syscall.SysProcAttr{Pdeathsig: syscall.SIGKILL}

	client := plugin.NewClient(&plugin.ClientConfig{
		HandshakeConfig: handshake,
		VersionedPlugins: map[int]plugin.PluginSet{
			2: {
				"diagnostics": namedPlugin{},
				"resource":    namedPlugin{},
				"data":        namedPlugin{},
				"stream":      namedPlugin{},
			},
		},
		Cmd:              cmd,
		AllowedProtocols: []plugin.Protocol{plugin.ProtocolGRPC},
		AutoMTLS:         *autoMTLS,
		StartTimeout:     *startTimeout,
		Stderr:           &lineWriter{w: logOut},
		Logger: quietPluginLogs{hclog.New(&hclog.LoggerOptions{
			Name:   "vistrel-host",
			Output: logOut,
			Level:  hclog.LevelFromString(*logLevel),
		})},
	})
	defer client.Kill()
	signals := make(chan os.Signal, 1)
	signal.Notify(signals, syscall.SIGINT, syscall.SIGTERM)
	go func() {
		<-signals
		client.Kill()
		os.Exit(1)
	}()

	rpcClient, err := client.Client()
	if err != nil {
		client.Kill()
		fail(err)
	}
	grpcClient, ok := rpcClient.(*plugin.GRPCClient)
	if !ok {
		client.Kill()
		fail(fmt.Errorf("plugin speaks %T, not gRPC", rpcClient))
	}
	reattach := client.ReattachConfig()
	if reattach == nil {
		client.Kill()
		fail(errors.New("plugin exited during the handshake"))
	}
	out.send(map[string]interface{}{
		"event":    "started",
		"pid":      reattach.Pid,
		"network":  reattach.Addr.Network(),
		"address":  reattach.Addr.String(),
		"protocol": client.NegotiatedVersion(),
	})

	h := &host{client: client, conn: grpcClient.Conn, grpc: grpcClient}
	in := bufio.NewReaderSize(os.Stdin, 1<<20)
	for {
		line, err := in.ReadBytes('\n')
		if len(bytes.TrimSpace(line)) > 0 {
			out.send(h.dispatch(line))
		}
		if err != nil {
			break
		}
	}
	client.Kill()
}

func (h *host) dispatch(line []byte) map[string]interface{} {
	var cmd command
	if err := json.Unmarshal(line, &cmd); err != nil {
		return localError("bad command: %v", err)
	}
	switch cmd.Op {
	case "ping":
		return h.ping()
	case "health":
		return h.health(cmd.Service)
	case "list-services":
		return h.listServices()
	case "call":
		return h.call(&cmd)
	case "kill":
		return h.kill()
	default:
		return localError("unknown op %q", cmd.Op)
	}
}

type lockedWriter struct {
	mu sync.Mutex
	w  io.Writer
}

func (l *lockedWriter) Write(p []byte) (int, error) {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.w.Write(p)
}

// lineWriter hands whole lines to w: go-plugin writes a stderr line and its
// line feed separately, and the tool's own messages must not land between.
type lineWriter struct {
	buf []byte
	w   io.Writer
}

func (l *lineWriter) Write(p []byte) (int, error) {
	l.buf = append(l.buf, p...)
	if i := bytes.LastIndexByte(l.buf, '\n'); i >= 0 {
		_, err := l.w.Write(l.buf[:i+1])
		l.buf = append(l.buf[:0], l.buf[i+1:]...)
		if err != nil {
			return len(p), err
		}
	}
	return len(p), nil
}
