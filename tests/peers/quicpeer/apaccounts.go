package main

import (
	"bufio"
	"bytes"
	"crypto"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"fmt"
	"math/big"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"
)

// apAccounts is what the access point knows of its users: the auth tokens it issued, each with
// the e-mail address it went to (kept in a file when it has a state folder, so that a restarted
// peer still knows them), and the login codes it mailed and that are still to be used.
type apAccounts struct {
	tokensFile string // "" keeps the tokens in memory only
	mailFile   string // "" mails nothing

	mutex  sync.Mutex
	tokens map[string]string // token -> e-mail address
	codes  map[string]string // e-mail address -> its latest login code
}

func loadAccounts(dir, mailFile string) (*apAccounts, error) {
	accounts := &apAccounts{mailFile: mailFile, tokens: map[string]string{},
		codes: map[string]string{}}
	if dir == "" {
		return accounts, nil
	}
	if err := os.MkdirAll(dir, 0700); err != nil {
		return nil, err
	}
	accounts.tokensFile = filepath.Join(dir, "tokens")
	file, err := os.Open(accounts.tokensFile)
	if errors.Is(err, os.ErrNotExist) {
		return accounts, nil
	}
	if err != nil {
		return nil, err
	}
	defer file.Close()
	// One token a line: the token and its e-mail address, both in hex.
	scanner := bufio.NewScanner(file)
	scanner.Buffer(make([]byte, 4096), 1<<20)
	for scanner.Scan() {
		fields := strings.Fields(scanner.Text())
		if len(fields) != 2 {
			return nil, fmt.Errorf("%s: bad line", accounts.tokensFile)
		}
		token, errToken := hex.DecodeString(fields[0])
		email, errEmail := hex.DecodeString(fields[1])
		if errToken != nil || errEmail != nil {
			return nil, fmt.Errorf("%s: bad line", accounts.tokensFile)
		}
		accounts.tokens[string(token)] = string(email)
	}
	return accounts, scanner.Err()
}

// saveTokens writes the tokens to a new file that then takes the old one's place, so that a
// peer killed meanwhile leaves either list whole. Called with the mutex held.
func (a *apAccounts) saveTokens() error {
	if a.tokensFile == "" {
		return nil
	}
	var text bytes.Buffer
	for token, email := range a.tokens {
		fmt.Fprintf(&text, "%x %x\n", token, email)
	}
	temporary := a.tokensFile + ".new"
	if err := os.WriteFile(temporary, text.Bytes(), 0600); err != nil {
		return err
	}
	return os.Rename(temporary, a.tokensFile)
}

// emailOf is the e-mail address a token went to; false for a token the peer never issued.
func (a *apAccounts) emailOf(token []byte) (string, bool) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	email, ok := a.tokens[string(token)]
	return email, ok
}

// issueToken makes a new token for email, taking the place of old when that is not nil.
func (a *apAccounts) issueToken(email string, old []byte) ([]byte, error) {
	token := randomBytes(32)
	a.mutex.Lock()
	defer a.mutex.Unlock()
	if old != nil {
		delete(a.tokens, string(old))
	}
	a.tokens[string(token)] = email
	return token, a.saveTokens()
}

// mailCode makes a new login code of 6 digits for email, which replaces any earlier one, and
// mails it: a line "<email> <code>" in the mail file.
func (a *apAccounts) mailCode(email string) (string, error) {
	digits := randomBytes(6)
	for i := range digits {
		digits[i] = '0' + digits[i]%10
	}
	code := string(digits)
	a.mutex.Lock()
	a.codes[email] = code
	a.mutex.Unlock()
	if a.mailFile == "" {
		return code, nil
	}
	mail, err := os.OpenFile(a.mailFile, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0600)
	if err != nil {
		return code, err
	}
	_, err = mail.WriteString(email + " " + code + "\n")
	if errClose := mail.Close(); err == nil {
		err = errClose
	}
	return code, err
}

// codeMatches tells whether code is the latest one mailed to email; a wrong one leaves it valid.
func (a *apAccounts) codeMatches(email string, code []byte) bool {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	expected, ok := a.codes[email]
	return ok && expected == string(code)
}

func (a *apAccounts) useCode(email string) {
	a.mutex.Lock()
	defer a.mutex.Unlock()
	delete(a.codes, email)
}

func randomBytes(n int) []byte {
	b := make([]byte, n)
	if _, err := rand.Read(b); err != nil {
		fail("random bytes: %v", err)
	}
	return b
}

// apCA issues the instance certificates.
type apCA struct {
	cert *x509.Certificate
	key  crypto.Signer
}

func loadCA(certFile, keyFile string) (*apCA, error) {
	pair, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, err
	}
	cert, err := x509.ParseCertificate(pair.Certificate[0])
	if err != nil {
		return nil, err
	}
	key, ok := pair.PrivateKey.(crypto.Signer)
	if !ok {
		return nil, errors.New("the CA key cannot sign")
	}
	return &apCA{cert: cert, key: key}, nil
}

// checkCSR accepts what the client must send: a PKCS#10 request of version 0 with no subject,
// for an Ed25519 key, signed by that key. The reason it gives names the first failed check.
func checkCSR(der []byte) (*x509.CertificateRequest, string) {
	csr, err := x509.ParseCertificateRequest(der)
	switch {
	case err != nil:
		return nil, "parse"
	case csr.PublicKeyAlgorithm != x509.Ed25519:
		return nil, "key"
	case csr.Version != 0:
		return nil, "version"
	case !bytes.Equal(csr.RawSubject, []byte{0x30, 0}): // an empty name
		return nil, "subject"
	case csr.CheckSignature() != nil:
		return nil, "signature"
	}
	return csr, ""
}

// issue makes a client certificate for the request's key, named after the instance.
func (ca *apCA) issue(csr *x509.CertificateRequest, instanceID string) ([]byte, error) {
	serial := new(big.Int).SetBytes(randomBytes(16))
	template := &x509.Certificate{
		SerialNumber:          serial,
		Subject:               pkix.Name{CommonName: instanceID},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              ca.cert.NotAfter,
		KeyUsage:              x509.KeyUsageDigitalSignature,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageClientAuth},
		BasicConstraintsValid: true,
	}
	return x509.CreateCertificate(rand.Reader, template, ca.cert, csr.PublicKey, ca.key)
}
