// The "ap" mode: the peer stands in for the access-point server. On each connection the first
// bidirectional stream the client opens is the control stream, which carries framed HELLO and
// REGISTER requests until a reply logs the client in (HELLO status 0 or REGISTER status 1,
// scripted or not); from then on the rest of that stream is a session stream and is echoed.
// Every other client bidirectional stream is a session stream too and follows the stream mode
// (echo, unless the "mode" command changes it).
//
// Flags (with -mode ap):
//   -ap-ca-cert <pem> -ap-ca-key <pem>  the CA that issues instance certificates (required)
//   -ap-dir <dir>            keeps the issued tokens, each with its e-mail address, in
//                            <dir>/tokens across restarts (none: in memory only)
//   -ap-mail <file>          "mails" each login code: appends "<email> <code>\n" to the file
//   -ap-code-in-challenge    the challenge of a REGISTER start reply is the login code itself;
//                            without it, 32 random hex digits
//
// Answers when nothing is scripted:
//   HELLO with a token the peer issued: status 0, empty body; any other token: status 1.
//   REGISTER start (no code): mails a new 6-digit code for the e-mail (replacing an earlier one),
//     status 0 with the challenge as part 2.
//   REGISTER completing: the latest code mailed to the e-mail and a sound CSR (Ed25519, version
//     0, empty subject, valid signature): status 1 with a new 32-byte token (part 1), an
//     instance id (part 2), the CA certificate (part 3, DER) and an instance certificate for the
//     CSR's key (part 4, DER); the code is used up. A wrong code: status 2, the code stays valid.
//     The right code with a CSR that fails a check: an ERROR frame (type 200), "bad certificate
//     request"; the code stays valid.
//   A malformed control frame or a request type other than HELLO and REGISTER closes the
//     connection with application code 1.
//
// Commands (stdin) that script what comes next; each applies once, and repeating one before it
// has applied replaces it:
//   ap hello <status>       the next HELLO reply has this status (0-255) and an empty body; the
//                           request is not otherwise acted on
//   ap register <status>    the same for the next REGISTER reply (no code mailed, no token)
//   ap hello-token          the next HELLO that the peer accepts by itself carries a replacement
//                           token in its body, which takes the place of the old one
//   ap error <type> [<text>]
//                           the next HELLO or REGISTER is answered by this frame instead (any
//                           type 0-255, flags 0, the text as body); the request is not acted on
//   ap split <offset>...    the next write on a control stream goes in pieces cut at these byte
//                           offsets (ascending; those past its end are ignored), 50 ms apart
//   ap coalesce             the next HELLO is refused (status 1 unless "ap hello" says another)
//                           and, when its token is known, a REGISTER status-0 challenge for the
//                           token's e-mail follows in the same write (a code is mailed); the
//                           client's REGISTER start for that e-mail on the same connection is
//                           then taken as answered already and gets no reply (an unknown
//                           token: the HELLO reply goes alone, with an "error" line)
//   ap wrong-type           the next HELLO or REGISTER reply goes with the other one's type
//   ap late                 50 ms after the next reply that logs a client in, one more HELLO
//                           reply (status 0, empty body) follows on its control stream
//   ap raw <hex>            the next HELLO or REGISTER is answered by these bytes as they are
//                           (frames or not: a header that announces more than follows, bad
//                           lengths or types, replies twice over); the request is not acted on
//   ap silent               the next HELLO or REGISTER gets no answer at all
//   ap bytewise             the next reply goes one byte per write, 2 ms apart
//   ap after fin|reset <code>|close <code>
//                           once the next request has its answer (none, for "silent"), the
//                           peer ends its side of the control stream, resets it with the code,
//                           or closes the connection with the application code
//   ap close-after-handshake <code>|off
//                           closes every new connection right after its handshake with this
//                           application code (stays until "off")
//
// Log lines (lengths only: never a token, code, challenge, e-mail address or key):
//   ap tokens <n>                      after "port": the tokens known at start
//   ap hello token=<len> status=<n>
//   ap register start email=<len> name=<len> status=<n>
//   ap register start email=<len> name=<len> pre-answered
//   ap register complete email=<len> code=<len> csr=<len> status=<n>
//     (a request answered by a scripted or CSR error frame shows error=<type> for status=<n>,
//     one answered by raw bytes raw=<size>, one left unanswered silent)
//   ap csr ok | ap csr bad parse|key|version|subject|signature
//   ap reply type=<t> status=<s> size=<n>   each frame sent on a control stream
//   ap reply raw size=<n>              raw bytes sent on a control stream
//   ap after fin | ap after reset <code> | ap after close <code>
//   ap write <n>                       each write on a control stream (pieces of a split,
//                                      frames coalesced into one)
//   ap session stream <id>             the control stream now carries session bytes
//   stream <id> echoed <n>             the client's side of a session stream ended (FIN,
//                                      reset, connection lost): the bytes echoed on it; the
//                                      control stream's "stream <id> fin" line counts and
//                                      digests its session bytes only
//   ap control fin                     the client ended the control stream before logging in
//   ap control bad <why>               a malformed control frame (the connection is closed)
//   ap closed after handshake app <code>

package main

import (
	"encoding/hex"
	"errors"
	"fmt"
	"regexp"
	"strconv"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

// Between the pieces of a split write and before a late frame: long enough for each to leave
// in a packet of its own.
const apPause = 50 * time.Millisecond

// Between the bytes of a bytewise reply: a reply of a kilobyte still takes only seconds.
const apBytePause = 2 * time.Millisecond

// The application error code that closes a connection whose client broke the protocol.
const apProtocolError = 1

type apServer struct {
	accounts        *apAccounts
	ca              *apCA
	caDER           []byte
	codeInChallenge bool

	mutex   sync.Mutex
	scripts apScripts
}

// apScripts holds what the commands asked for and no reply has used yet.
type apScripts struct {
	helloStatus, registerStatus int    // -1: none
	helloToken                  bool   // replace the token of the next accepted HELLO
	errorFrame                  []byte // nil: none
	raw                         []byte // nil: none
	silent, bytewise            bool
	after                       apAfter
	splitAt                     []int // nil: none
	coalesce, wrongType, late   bool
	closeAfterHandshake         int64 // -1: none
}

// apAfter is what the peer does once a request has its answer: "fin", "reset" or "close" with
// the code, or nothing ("").
type apAfter struct {
	action string
	code   uint64
}

func newAPServer(caCert, caKey, dir, mailFile string, codeInChallenge bool) (*apServer, error) {
	if caCert == "" || caKey == "" {
		return nil, errors.New("-mode ap needs -ap-ca-cert and -ap-ca-key")
	}
	ca, err := loadCA(caCert, caKey)
	if err != nil {
		return nil, fmt.Errorf("loading the CA: %v", err)
	}
	accounts, err := loadAccounts(dir, mailFile)
	if err != nil {
		return nil, fmt.Errorf("loading the tokens: %v", err)
	}
	a := &apServer{accounts: accounts, ca: ca, caDER: ca.cert.Raw,
		codeInChallenge: codeInChallenge}
	a.scripts = apScripts{helloStatus: -1, registerStatus: -1, closeAfterHandshake: -1}
	return a, nil
}

func (a *apServer) tokenCount() int {
	a.accounts.mutex.Lock()
	defer a.accounts.mutex.Unlock()
	return len(a.accounts.tokens)
}

// script runs change on the scripts under the mutex.
func (a *apServer) script(change func(s *apScripts)) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	change(&a.scripts)
}

// take returns *slot and clears it to none.
func takeInt(slot *int) int {
	value := *slot
	*slot = -1
	return value
}

func takeBool(slot *bool) bool {
	value := *slot
	*slot = false
	return value
}

// refuse closes a new connection at once when the scripts say so; true when it did.
func (a *apServer) refuse(conn quic.Connection) bool {
	a.mutex.Lock()
	code := a.scripts.closeAfterHandshake
	a.mutex.Unlock()
	if code < 0 {
		return false
	}
	logf("conn open")
	conn.CloseWithError(quic.ApplicationErrorCode(code), "")
	logf("ap closed after handshake app %d", code)
	return true
}

// The text of "ap error <type> <text>", its inner spacing kept.
var apErrorLine = regexp.MustCompile(`^\s*ap\s+error\s+\S+\s?(.*)$`)

func parseByte(text string) (int, error) {
	value, err := strconv.ParseUint(text, 10, 8)
	if err != nil {
		return 0, fmt.Errorf("bad value %q", text)
	}
	return int(value), nil
}

func (a *apServer) command(args []string, line string) error {
	if len(args) == 0 {
		return fmt.Errorf("unknown command %q", line)
	}
	switch name, values := args[0], args[1:]; {
	case (name == "hello" || name == "register") && len(values) == 1:
		status, err := parseByte(values[0])
		if err != nil {
			return err
		}
		a.script(func(s *apScripts) {
			if name == "hello" {
				s.helloStatus = status
			} else {
				s.registerStatus = status
			}
		})
	case name == "error" && len(values) >= 1:
		frameType, err := parseByte(values[0])
		if err != nil {
			return err
		}
		frame := apFrame(byte(frameType), 0, []byte(apErrorLine.FindStringSubmatch(line)[1]))
		a.script(func(s *apScripts) { s.errorFrame = frame })
	case name == "raw" && len(values) == 1:
		bytes, err := hex.DecodeString(values[0])
		if err != nil {
			return fmt.Errorf("bad hex %q", values[0])
		}
		a.script(func(s *apScripts) { s.raw = bytes })
	case name == "after" && len(values) == 1 && values[0] == "fin":
		a.script(func(s *apScripts) { s.after = apAfter{action: "fin"} })
	case name == "after" && len(values) == 2 && (values[0] == "reset" || values[0] == "close"):
		code, err := strconv.ParseUint(values[1], 10, 62)
		if err != nil {
			return fmt.Errorf("bad code %q", values[1])
		}
		a.script(func(s *apScripts) { s.after = apAfter{action: values[0], code: code} })
	case name == "split" && len(values) >= 1:
		offsets, err := parseOffsets(values)
		if err != nil {
			return err
		}
		a.script(func(s *apScripts) { s.splitAt = offsets })
	case name == "close-after-handshake" && len(values) == 1:
		code := int64(-1)
		if values[0] != "off" {
			value, err := strconv.ParseUint(values[0], 10, 62)
			if err != nil {
				return fmt.Errorf("bad code %q", values[0])
			}
			code = int64(value)
		}
		a.script(func(s *apScripts) { s.closeAfterHandshake = code })
	case len(values) == 0 && name == "hello-token":
		a.script(func(s *apScripts) { s.helloToken = true })
	case len(values) == 0 && name == "coalesce":
		a.script(func(s *apScripts) { s.coalesce = true })
	case len(values) == 0 && name == "wrong-type":
		a.script(func(s *apScripts) { s.wrongType = true })
	case len(values) == 0 && name == "late":
		a.script(func(s *apScripts) { s.late = true })
	case len(values) == 0 && name == "silent":
		a.script(func(s *apScripts) { s.silent = true })
	case len(values) == 0 && name == "bytewise":
		a.script(func(s *apScripts) { s.bytewise = true })
	default:
		return fmt.Errorf("unknown command %q", line)
	}
	return nil
}

func parseOffsets(values []string) ([]int, error) {
	offsets := make([]int, len(values))
	for i, value := range values {
		offset, err := strconv.ParseUint(value, 10, 31)
		if err != nil || offset == 0 || (i > 0 && int(offset) <= offsets[i-1]) {
			return nil, fmt.Errorf("bad split offsets %q", values)
		}
		offsets[i] = int(offset)
	}
	return offsets, nil
}
