"""DorvelMCP.exe under Wine: its options, its offline answers and a relay to
a fake Dorvel, read line by line from a standard output in text mode."""

import json
import os
import secrets
import socket
import unittest

import wine_harness as wine

TOOL_NAMES = ["describe_session", "describe_track", "get_notes", "play", "set_loop", "stop"]
OFFLINE_TEXT = ("Dorvel isn't open, or its AI assistant connection is off. "
                "Open Dorvel and turn it on in Options > AI Assistant, then try again.")


def request(identifier, method, params=None):
    message = {"jsonrpc": "2.0", "id": identifier, "method": method}
    if params is not None:
        message["params"] = params
    return json.dumps(message)


class DorvelMcpOnWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.exe = wine.program("DORVEL_MCP_EXE")
        wine.start_wine()
        cls.addClassCleanup(wine.stop_wine)
        help_lines = wine.text_lines(wine.run_windows_program(cls.exe, "--help").stdout)
        cls.key_path_on_windows = help_lines[-1].split(" It reads ", 1)[1]
        cls.key_file = wine.unix_path(cls.key_path_on_windows)

    def setUp(self):
        self.remove_key_file()

    def tearDown(self):
        self.remove_key_file()

    def remove_key_file(self):
        if os.path.exists(self.key_file):
            os.remove(self.key_file)

    def write_key_file(self, port, token):
        os.makedirs(os.path.dirname(self.key_file), exist_ok=True)
        with open(self.key_file, "w", newline="\r\n") as key:
            json.dump({"port": port, "token": token, "note": "written by the smoke test"}, key)

    def serve(self, lines):
        """Runs a serving DorvelMCP with the lines as its input, each ended by
        CR LF as a Windows client writes them; gives its output lines parsed."""
        piped = "".join(line + "\r\n" for line in lines).encode()
        result = wine.run_windows_program(self.exe, input_bytes=piped)
        self.assertEqual(result.returncode, 0)
        return [json.loads(line) for line in wine.text_lines(result.stdout)], result.stderr.decode()

    #===========================================================================
    def test_options_print_their_lines_with_windows_line_ends(self):
        version = wine.run_windows_program(self.exe, "--version")
        self.assertEqual(version.returncode, 0)
        self.assertEqual(version.stdout, b"DorvelMCP 0.8.0\r\n")

        # The key file lives in the user's roaming application data folder.
        self.assertRegex(self.key_path_on_windows,
                         r"^C:\\users\\[^\\]+\\AppData\\Roaming\\Dorvel\\assistant\.json$")

    def test_without_dorvel_the_handshake_tools_and_errors_are_answered_offline(self):
        answers, errors = self.serve([
            request(1, "initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                      "clientInfo": {"name": "smoke", "version": "1"}}),
            json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
            request(2, "tools/list"),
            request("call-3", "tools/call", {"name": "play", "arguments": {}}),
            request(4, "ping"),
            "   ",
            request(5, "resources/list"),
            "not json",
        ])

        self.assertEqual(errors, "")
        self.assertEqual([answer["id"] for answer in answers], [1, 2, "call-3", 4, 5, None])

        initialize = answers[0]["result"]
        self.assertEqual(initialize["protocolVersion"], "2025-03-26")
        self.assertEqual(initialize["serverInfo"], {"name": "dorvel", "title": "Dorvel", "version": "0.8.0"})
        self.assertEqual(initialize["capabilities"], {"tools": {"listChanged": False}})

        self.assertEqual([tool["name"] for tool in answers[1]["result"]["tools"]], TOOL_NAMES)
        self.assertEqual(answers[2]["result"], {"content": [{"type": "text", "text": OFFLINE_TEXT}],
                                                "isError": True})
        self.assertEqual(answers[3]["result"], {})
        self.assertEqual(answers[4]["error"], {"code": -32601, "message": "Method not found: resources/list"})
        self.assertEqual(answers[5]["error"], {"code": -32700, "message": "Parse error"})

    def test_messages_are_relayed_to_dorvel_through_the_key_file(self):
        token = secrets.token_hex(32)
        replies = {
            "tools/call": (200, {"jsonrpc": "2.0", "id": 7, "result": {"content": [
                {"type": "text", "text": "Playing from bar 1 \u2013 caf\u00e9"}], "isError": False}}),
            "notifications/initialized": (202, None),
            "ping": (401, None),
        }

        def dorvel(method, path, headers, body):
            if method != "POST" or path != "/mcp" or headers.get("Authorization") != "Bearer " + token:
                return 404, "text/plain", b"wrong request"
            status, reply = replies[json.loads(body)["method"]]
            if reply is None:
                return status, "text/plain", b"token refused" if status == 401 else b""
            # Pretty-printed over several lines: the bridge passes it on as one.
            return status, "application/json", json.dumps(reply, indent=2, ensure_ascii=False).encode()

        with wine.LoopbackServer(dorvel) as server:
            self.write_key_file(server.port, token)

            answers, errors = self.serve([
                request(7, "tools/call", {"name": "play", "arguments": {"from_bar": 1}}),
                json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}),
                request(8, "ping"),
            ])
            received = server.recorded()

        # 200: Dorvel's answer; 202: nothing; 401: a diagnostic, then the local answer.
        self.assertEqual(answers, [replies["tools/call"][1], {"jsonrpc": "2.0", "id": 8, "result": {}}])
        self.assertEqual(errors.replace("\r\n", "\n"), "DorvelMCP: Dorvel answered HTTP 401: token refused\n")

        self.assertEqual(len(received), 3)
        for method, path, headers, body in received:
            self.assertEqual((method, path), ("POST", "/mcp"))
            self.assertEqual(headers.get("Content-Type"), "application/json")
            self.assertNotIn(b"\n", body)
        self.assertEqual(json.loads(received[0][3]),
                         {"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                          "params": {"name": "play", "arguments": {"from_bar": 1}}})

    def test_numbers_and_text_go_both_ways_in_dorvels_form(self):
        # JUCE's own number reading under MinGW is not the C library's: the
        # digits that leave must still be those of the number that came in.
        sent = ("12.3, 65.97173, 1234.5678901234567, 123456.789, 0.1, 3.3333333333333335, 999999.5, "
                "0.00001234, 1e-5, 1.5e-7, 1e6, 2147483648.0, 1e21, -0.0, 0.0, 364.0, -12.5, 42")
        written = ("12.300000000000001, 65.971729999999994, 1234.567890123456664, 123456.789000000004307, 0.1, "
                   "3.333333333333333, 999999.5, 0.00001234, 1.0e-5, 1.5e-7, 1.0e6, 2.147483648e9, 1.0e21, "
                   "-0.0, 0.0, 364.0, -12.5, 42")
        token = secrets.token_hex(32)

        def dorvel(method, path, headers, body):
            return 200, "application/json", ('{"jsonrpc":"2.0","id":1,"result":[' + sent + ']}').encode()

        with wine.LoopbackServer(dorvel) as server:
            self.write_key_file(server.port, token)
            lines = [
                '{"jsonrpc":"2.0","id":1,"method":"x","params":[' + sent + ']}',
                '{"jsonrpc":"2.0","id":2,"method":"x","params":["\\ud800"]}',
                '{"jsonrpc":"2.0","id":3,"method":"x","params":["\\ud83d\\ude00\\u007f"]}',
            ]
            result = wine.run_windows_program(self.exe, input_bytes="".join(line + "\r\n" for line in lines).encode())
            received = server.recorded()

        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, ('{"jsonrpc": "2.0", "id": 1, "result": [' + written + ']}\r\n'
                                         '{"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "Parse error"}}\r\n'
                                         '{"jsonrpc": "2.0", "id": 1, "result": [' + written + ']}\r\n').encode())
        self.assertEqual([body for _, _, _, body in received], [
            ('{"jsonrpc": "2.0", "id": 1, "method": "x", "params": [' + written + ']}').encode(),
            '{"jsonrpc": "2.0", "id": 3, "method": "x", "params": ["\U0001f600\x7f"]}'.encode(),
        ])

    def test_a_key_file_whose_port_is_closed_gets_the_offline_answers(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        self.write_key_file(closed_port, secrets.token_hex(32))

        answers, errors = self.serve([request(1, "ping")])

        # A refused connection is no answer from Dorvel: the local answer,
        # without a diagnostic.
        self.assertEqual(answers, [{"jsonrpc": "2.0", "id": 1, "result": {}}])
        self.assertEqual(errors, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
