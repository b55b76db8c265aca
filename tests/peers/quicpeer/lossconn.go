package main

import (
	"net"
	"sync/atomic"
	"syscall"
)

// lossyConn drops a share of the packets the QUIC stack receives and sends. The pattern is
// fixed: packet k (counted from the latest setLoss) goes when (k * percent) % 100 < percent,
// so a run repeats itself and the losses spread evenly.
type lossyConn struct {
	// Hides the UDP socket's message calls, so that quic-go reads and writes plain packets here.
	net.PacketConn
	udp *net.UDPConn

	inPercent, outPercent atomic.Uint64
	inCount, outCount     atomic.Uint64
}

// quic-go sizes the receive buffer and sets the don't-fragment bit through these.
func (c *lossyConn) SetReadBuffer(bytes int) error         { return c.udp.SetReadBuffer(bytes) }
func (c *lossyConn) SyscallConn() (syscall.RawConn, error) { return c.udp.SyscallConn() }

func (c *lossyConn) setLoss(inPercent, outPercent uint64) {
	c.inPercent.Store(inPercent)
	c.outPercent.Store(outPercent)
	c.inCount.Store(0)
	c.outCount.Store(0)
}

func drops(count *atomic.Uint64, percent uint64) bool {
	k := count.Add(1)
	return percent > 0 && (k*percent)%100 < percent
}

func (c *lossyConn) ReadFrom(b []byte) (int, net.Addr, error) {
	for {
		n, addr, err := c.PacketConn.ReadFrom(b)
		if err != nil || !drops(&c.inCount, c.inPercent.Load()) {
			return n, addr, err
		}
	}
}

func (c *lossyConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	if drops(&c.outCount, c.outPercent.Load()) {
		return len(b), nil
	}
	return c.PacketConn.WriteTo(b, addr)
}
