/*
 * Runs one RPC call from a command line: it parses the options, connects, sends a single request
 * with id 1 and prints the reply. The options are read by hand because they come in pairs before
 * the method. The reply is awaited by polling the client until it arrives, the client fails or the
 * deadline passes. Whatever goes wrong before a reply leaves a message on `err` and the exit code
 * 1.
 */
#include "network/ustk/jsonrpc/rpc_cli.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "network/ustk/jsonrpc/jsonrpc.h"
#include "network/ustk/jsonrpc/strutil.h"

namespace zelbo::tolm::network::ustk {

namespace {

constexpr const char* kRpcCliUsage =
    "usage: ustk_rpc_cli (-s <socket path> | -a <host[:port]>) [-t <timeout ms>] <method> [<params JSON>]\n";

// Sink of the JSON writer, with the FILE as its context. The item size is 1, so fwrite returns
// bytes and a short write shows up as -1.
int WriteToFile(void* ctx, const void* data, size_t size) {
  return fwrite(data, 1, size, static_cast<FILE*>(ctx)) == size ? 0 : -1;
}

void PrintRpcReply(const ustk_jsonrpc_client_response* resp, FILE* out) {
  ustk_json_write_ctx* w = ustk_json_write_begin(WriteToFile, out, 0);
  if (w == nullptr) return;
  ustk_json_write_object_begin(w);
  ustk_json_write_named_string(w, "jsonrpc", "2.0");
  ustk_json_write_name(w, "id");
  if (resp->id != nullptr) {
    ustk_json_write_val(w, resp->id);
  } else {
    ustk_json_write_null(w);
  }
  if (resp->result != nullptr) {
    ustk_json_write_name(w, "result");
    ustk_json_write_val(w, resp->result);
  }
  if (resp->error != nullptr) {
    ustk_json_write_name(w, "error");
    ustk_json_write_val(w, resp->error);
  }
  ustk_json_write_object_end(w);
  ustk_json_write_end(w);
  fputc('\n', out);
}

// Builds the request; false (with a message) when the params are no JSON
// object or array.
bool BuildRpcCliRequest(ustk_jsonrpc_client_request* req, const char* method, const char* params_text, FILE* err) {
  // The text is parsed twice: the first pass only counts the values and finds where the JSON ends,
  // the second fills an array of that size. The second pass decodes strings in place, so it works
  // on a copy and not on argv.
  std::vector<ustk_json_val> values;
  std::string params;
  if (params_text != nullptr) {
    params = params_text;
    char* end = nullptr;
    const ssize_t count = ustk_json_parse(params.data(), params.size(), nullptr, 0, &end, 0);
    if (count > 0) {
      values.resize(static_cast<size_t>(count));
      ustk_json_parse(params.data(), params.size(), values.data(), values.size(), nullptr,
                      USTK_JSON_PARSE_FLAG_DECODE_IN_PLACE);
    }
    // The count is tested first, since values[0] exists only after a successful parse. Comparing
    // `end` refuses text after the value: `[1] 2` parses as an array but stops short of the end.
    const bool container =
        count > 0 && (values[0].type == USTK_JSON_VAL_OBJECT_BEGIN || values[0].type == USTK_JSON_VAL_ARRAY_BEGIN);
    if (!container || end != params.data() + params.size()) {
      fprintf(err, "params must be one JSON object or array\n");
      return false;
    }
  }
  ustk_json_write_ctx* w = ustk_jsonrpc_begin_request(req, 1, method);
  if (w == nullptr) {
    fprintf(err, "out of memory\n");
    return false;
  }
  // Empty only when no params were given; the request then has no "params" member at all.
  if (!values.empty()) {
    ustk_json_write_name(w, "params");
    ustk_json_write_val(w, values.data());
  }
  ustk_jsonrpc_end_request(req, w);
  return true;
}

}  // namespace

int UstkRpcCliMain(int argc, char** argv, FILE* out, FILE* err) {
  const char* addr = nullptr;
  int family = AF_UNIX;
  long timeout_ms = 10000;
  int i = 1;
  // Each option takes a value, hence the step of 2, which the `continue` below also runs. A lone
  // "-" ends the options. When -s and -a are both given, the last one wins.
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i += 2) {
    if (i + 1 >= argc) {
      fputs(kRpcCliUsage, err);
      return 1;
    }
    if (strcmp(argv[i], "-s") == 0) {
      addr = argv[i + 1];
      family = AF_UNIX;
    } else if (strcmp(argv[i], "-a") == 0) {
      addr = argv[i + 1];
      // A timeout of 0 or less fails this test and falls through to the usage text.
      family = AF_INET;
    } else if (strcmp(argv[i], "-t") == 0 && (timeout_ms = ustk_strtol(argv[i + 1], 10)) > 0) {
      continue;
    } else {
      fputs(kRpcCliUsage, err);
      return 1;
    }
  }
  // After the options come the method and at most one more argument, the params.
  if (addr == nullptr || i >= argc || argc - i > 2) {
    fputs(kRpcCliUsage, err);
    return 1;
  }
  const char* method = argv[i];
  const char* params = i + 1 < argc ? argv[i + 1] : nullptr;

  ustk_jsonrpc_client* client = ustk_jsonrpc_client_connect(addr, family);
  if (client == nullptr) {
    fprintf(err, "cannot connect to %s: %s\n", addr, ustk_strerror(errno));
    return 1;
  }
  ustk_jsonrpc_client_request* req = ustk_jsonrpc_client_create_request();
  if (req == nullptr || !BuildRpcCliRequest(req, method, params, err)) {
    ustk_jsonrpc_client_free_request(req);
    ustk_jsonrpc_client_close(client);
    return 1;
  }
  ustk_jsonrpc_client_send_request(client, req);
  // The time spent connecting is not counted. The deadline is looked at only between polls.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int rc = 0;
  while (rc != 1) {
    if (std::chrono::steady_clock::now() >= deadline) {
      fprintf(err, "no reply from %s within %ld ms\n", addr, timeout_ms);
      break;
    }
    rc = ustk_jsonrpc_client_poll(client, 50);
    // -ENOTCONN does not end the wait: the loop polls again until the deadline.
    if (rc < 0 && rc != -ENOTCONN) {
      fprintf(err, "RPC to %s failed: %s\n", addr, ustk_strerror(-rc));
      break;
    }
  }
  ustk_jsonrpc_client_response* resp = rc == 1 ? ustk_jsonrpc_client_get_response(client) : nullptr;
  int exit_code = 1;
  if (resp != nullptr) {
    PrintRpcReply(resp, out);
    // An error reply is still printed on `out`, but exits with 1 like a timeout, after which
    // `resp` is null.
    exit_code = resp->result != nullptr && resp->error == nullptr ? 0 : 1;
  }
  ustk_jsonrpc_client_free_response(resp);
  ustk_jsonrpc_client_close(client);
  return exit_code;
}

}  // namespace zelbo::tolm::network::ustk
