package main

import (
	"bufio"
	"context"
	"fmt"
	"io"
	"regexp"
	"strconv"
	"strings"

	quic "github.com/lucas-clemente/quic-go"
)

// readCommands runs the launcher's commands until stdin ends or says quit.
func (p *peer) readCommands(in io.Reader) {
	scanner := bufio.NewScanner(in)
	scanner.Buffer(make([]byte, 4096), 1<<20)
	for scanner.Scan() {
		fields := strings.Fields(scanner.Text())
		if len(fields) == 0 {
			continue
		}
		if fields[0] == "quit" {
			return
		}
		if err := p.command(fields, scanner.Text()); err != nil {
			logf("error %s", err)
		}
	}
}

func (p *peer) command(fields []string, line string) error {
	args := fields[1:]
	switch {
	case fields[0] == "mode" && len(args) == 1:
		if !validMode(args[0]) {
			return fmt.Errorf("unknown mode %q", args[0])
		}
		p.mutex.Lock()
		p.mode = args[0]
		p.mutex.Unlock()
		return nil
	case fields[0] == "open" && len(args) == 2 && (args[0] == "bidi" || args[0] == "uni"):
		n, err := parseCount(args[1])
		if err != nil {
			return err
		}
		c := p.newestConn()
		if c == nil {
			return fmt.Errorf("no connection")
		}
		go p.open(c, args[0] == "bidi", n)
		return nil
	case fields[0] == "send" && len(args) == 2:
		st, err := p.sendingStream(args[0])
		if err != nil {
			return err
		}
		n, err := parseCount(args[1])
		if err != nil {
			return err
		}
		st.enqueue(false, func() {
			// A send that a reset cut short did what it could.
			resetBefore := st.resetting.Load()
			err := st.write(pattern(n))
			if err != nil && !st.noteStopped(err) && (resetBefore || !st.resetting.Load()) {
				logf("error %s", err)
			}
		})
		return nil
	case fields[0] == "fin" && len(args) == 1:
		st, err := p.sendingStream(args[0])
		if err != nil {
			return err
		}
		st.enqueue(false, func() {
			if !st.finish() {
				logf("error stream %d: the sending side has ended", st.id)
			}
		})
		return nil
	case fields[0] == "reset" && len(args) == 2:
		st, err := p.sendingStream(args[0])
		if err != nil {
			return err
		}
		code, err := strconv.ParseUint(args[1], 10, 62)
		if err != nil {
			return fmt.Errorf("bad code %q", args[1])
		}
		st.enqueue(true, func() { st.reset(quic.StreamErrorCode(code)) })
		return nil
	case fields[0] == "stop" && len(args) == 2:
		st, err := p.findStream(args[0])
		if err != nil {
			return err
		}
		if st.recv == nil {
			return fmt.Errorf("stream %d has no receiving side", st.id)
		}
		code, err := strconv.ParseUint(args[1], 10, 62)
		if err != nil {
			return fmt.Errorf("bad code %q", args[1])
		}
		st.recv.CancelRead(quic.StreamErrorCode(code))
		return nil
	case fields[0] == "datagram" && len(args) == 1:
		n, err := parseCount(args[0])
		if err != nil {
			return err
		}
		c := p.newestConn()
		if c == nil {
			return fmt.Errorf("no connection")
		}
		return c.conn.SendMessage(pattern(n))
	case fields[0] == "datagram-echo" && len(args) == 1 && (args[0] == "on" || args[0] == "off"):
		p.datagramEcho.Store(args[0] == "on")
		return nil
	case fields[0] == "close" && len(args) >= 1:
		code, err := strconv.ParseUint(args[0], 10, 62)
		if err != nil {
			return fmt.Errorf("bad code %q", args[0])
		}
		c := p.newestConn()
		if c == nil {
			return fmt.Errorf("no connection")
		}
		return c.conn.CloseWithError(quic.ApplicationErrorCode(code), closeReason(line))
	case fields[0] == "loss" && len(args) == 2:
		in, errIn := strconv.ParseUint(args[0], 10, 7)
		out, errOut := strconv.ParseUint(args[1], 10, 7)
		if errIn != nil || errOut != nil || in > 100 || out > 100 {
			return fmt.Errorf("bad loss percentages %q %q", args[0], args[1])
		}
		p.lossy.setLoss(in, out)
		return nil
	case fields[0] == "ap" && p.ap != nil:
		return p.ap.command(args, line)
	}
	return fmt.Errorf("unknown command %q", line)
}

// The reason of "close <code> <reason text>", its inner spacing kept.
var closeLine = regexp.MustCompile(`^\s*close\s+\S+\s*(.*)$`)

func closeReason(line string) string {
	return closeLine.FindStringSubmatch(line)[1]
}

func parseCount(text string) (int, error) {
	n, err := strconv.ParseUint(text, 10, 31)
	if err != nil {
		return 0, fmt.Errorf("bad byte count %q", text)
	}
	return int(n), nil
}

// findStream looks the stream up on the newest connection.
func (p *peer) findStream(idText string) (*peerStream, error) {
	id, err := strconv.ParseUint(idText, 10, 62)
	if err != nil {
		return nil, fmt.Errorf("bad stream id %q", idText)
	}
	c := p.newestConn()
	if c == nil {
		return nil, fmt.Errorf("no connection")
	}
	st := c.stream(quic.StreamID(id))
	if st == nil {
		return nil, fmt.Errorf("no stream %d", id)
	}
	return st, nil
}

func (p *peer) sendingStream(idText string) (*peerStream, error) {
	st, err := p.findStream(idText)
	if err != nil {
		return nil, err
	}
	if st.send == nil {
		return nil, fmt.Errorf("stream %d has no sending side", st.id)
	}
	return st, nil
}

// open starts a stream of the peer's own and sends n pattern bytes and a FIN on it; what the
// client sends back on a bidirectional one is read and logged.
func (p *peer) open(c *peerConn, bidi bool, n int) {
	var st *peerStream
	if bidi {
		s, err := c.conn.OpenStreamSync(context.Background())
		if err != nil {
			logf("error %s", err)
			return
		}
		st = c.addStream(s.StreamID(), s, s)
		go st.read("discard", nil)
	} else {
		s, err := c.conn.OpenUniStreamSync(context.Background())
		if err != nil {
			logf("error %s", err)
			return
		}
		st = c.addStream(s.StreamID(), nil, s)
	}
	// Queued before the id is known, so commands on the stream come after the data.
	st.enqueue(false, func() {
		if err := st.write(pattern(n)); err == nil {
			st.finish()
		} else if !st.noteStopped(err) && !st.resetting.Load() {
			logf("error %s", err)
		}
	})
	logf("opened %d", st.id)
}
