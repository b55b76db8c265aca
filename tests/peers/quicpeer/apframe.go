package main

import (
	"encoding/binary"
	"fmt"
)

// The access point's control messages: an 8-byte header (u24 total length, a zero byte, type,
// flags or status, the lengths A and B of two fields), the fields, zero padding up to the body
// offset (8 + A + B rounded up to 16), then the body. Integers are little-endian.
const (
	apHeaderSize = 8
	apMaxFrame   = 1 << 20

	apTypeHello    = 0
	apTypeRegister = 1
	apTypeError    = 200
)

func apBodyOffset(a, b int) int {
	return (a + b + 23) &^ 15
}

// apFrameSize tells whether buf starts with a sound header and how long its frame is; 0 with
// no error while fewer than 8 bytes are there.
func apFrameSize(buf []byte) (int, error) {
	if len(buf) < apHeaderSize {
		return 0, nil
	}
	total := int(binary.LittleEndian.Uint32(buf))
	if total < apHeaderSize || total > apMaxFrame {
		return 0, fmt.Errorf("total %d", total)
	}
	a, b := int(buf[6]), int(buf[7])
	if a+b > total-apHeaderSize || apBodyOffset(a, b) > total {
		return 0, fmt.Errorf("fields %d %d in %d", a, b, total)
	}
	return total, nil
}

// apFrameBody is the body of a whole frame that apFrameSize accepted.
func apFrameBody(frame []byte) []byte {
	return frame[apBodyOffset(int(frame[6]), int(frame[7])):]
}

// apFrame builds a frame without fields: the header, 8 zero bytes, the body.
func apFrame(frameType, status byte, body []byte) []byte {
	total := apBodyOffset(0, 0) + len(body)
	frame := make([]byte, apBodyOffset(0, 0), total)
	frame[0], frame[1], frame[2] = byte(total), byte(total>>8), byte(total>>16)
	frame[4], frame[5] = frameType, status
	return append(frame, body...)
}

type apRegisterRequest struct {
	email, name, code, csr []byte
}

// apParseRegister splits a REGISTER request body: u16 e-mail length, u8 name length, u8 code
// length, the three texts, then the certificate request (the rest).
func apParseRegister(body []byte) (apRegisterRequest, bool) {
	if len(body) < 4 {
		return apRegisterRequest{}, false
	}
	e, n, k := int(binary.LittleEndian.Uint16(body)), int(body[2]), int(body[3])
	rest := body[4:]
	if e+n+k > len(rest) {
		return apRegisterRequest{}, false
	}
	return apRegisterRequest{
		email: rest[:e],
		name:  rest[e : e+n],
		code:  rest[e+n : e+n+k],
		csr:   rest[e+n+k:],
	}, true
}

// apRegisterReply builds a REGISTER reply body: u8 length of part 1, u8 of part 2, u16 of part
// 3, the three parts, then part 4 (the rest).
func apRegisterReply(part1, part2, part3, part4 []byte) []byte {
	body := []byte{byte(len(part1)), byte(len(part2)), 0, 0}
	binary.LittleEndian.PutUint16(body[2:], uint16(len(part3)))
	for _, part := range [][]byte{part1, part2, part3, part4} {
		body = append(body, part...)
	}
	return body
}
