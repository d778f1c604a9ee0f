// A hub's side of the tunnel's stream multiplexer for the gateway's tests: hashicorp/yamux (from
// Debian's packages) as the client over TCP, driven line by line on standard input. Each command
// prints one result line (and "reset <n>" lines for streams the gateway reset).
//
//	streams N SIZE  opens N streams at once; each sends its seed, SIZE and SIZE bytes of the
//	                pattern of its seed, reads until the gateway's FIN (the answer must be as many
//	                bytes of the pattern of seed+1), then sends its own FIN ("streams ok" or
//	                "streams failed: ...")
//	open N          opens N streams that each send one byte and then wait ("opened N"); a stream
//	                the gateway resets prints "reset <n>" (1-based)
//	reset           opens a stream that asks the gateway to reset it ("reset seen" or "not reset")
//	ping            pings the gateway ("ping ok" or "ping failed: ...")
//	goaway          sends a go away with reason 0 ("goaway sent")
//	close           closes the session ("closed")
//	freeze          prints "frozen <pid>" and stops its own process (SIGSTOP), so that nothing is
//	                answered until the test continues it
package main

import (
	"bufio"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
)

var out sync.Mutex

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func pattern(seed byte, n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = seed + byte(i*7)
	}
	return b
}

// One stream: a 5-byte head (seed, then the size, big-endian), the pattern of the seed, and the
// gateway's answer up to its FIN; then our own FIN. (This yamux's Read ends at once after the
// stream's own FIN, so the answer is read before closing.)
func oneStream(sess *yamux.Session, seed byte, size int) error {
	s, err := sess.OpenStream()
	if err != nil {
		return err
	}
	werr := make(chan error, 1)
	go func() {
		head := []byte{seed, byte(size >> 24), byte(size >> 16), byte(size >> 8), byte(size)}
		_, err := s.Write(append(head, pattern(seed, size)...))
		werr <- err
	}()
	got, err := io.ReadAll(s)
	if err != nil {
		return fmt.Errorf("stream %d: read: %v", s.StreamID(), err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("stream %d: write: %v", s.StreamID(), err)
	}
	if err := s.Close(); err != nil {
		return fmt.Errorf("stream %d: close: %v", s.StreamID(), err)
	}
	want := pattern(seed+1, size)
	if len(got) != len(want) {
		return fmt.Errorf("stream %d: %d bytes back, not %d", s.StreamID(), len(got), len(want))
	}
	for i := range got {
		if got[i] != want[i] {
			return fmt.Errorf("stream %d: byte %d differs", s.StreamID(), i)
		}
	}
	return nil
}

func main() {
	addr := flag.String("addr", "", "the gateway's address")
	flag.Parse()
	conn, err := net.Dial("tcp", *addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false // pings only when told
	cfg.LogOutput = os.Stderr
	cfg.ConnectionWriteTimeout = 30 * time.Second
	// This yamux also bounds the streams it opened and that were not acknowledged yet by this
	// figure: above the gateway's 256, so that a 257th can be opened.
	cfg.AcceptBacklog = 512
	sess, err := yamux.Client(conn, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	say("ready")
	var held []*yamux.Stream
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Fields(in.Text())
		if len(f) == 0 {
			continue
		}
		switch f[0] {
		case "streams":
			n, _ := strconv.Atoi(f[1])
			size, _ := strconv.Atoi(f[2])
			var wg sync.WaitGroup
			errs := make(chan error, n)
			for i := 0; i < n; i++ {
				wg.Add(1)
				go func(seed byte) {
					defer wg.Done()
					if err := oneStream(sess, seed, size); err != nil {
						errs <- err
					}
				}(byte(i % 80)) // never the reset marker R (82)
			}
			wg.Wait()
			close(errs)
			if err, ok := <-errs; ok {
				say("streams failed: %v", err)
			} else {
				say("streams ok")
			}
		case "open":
			n, _ := strconv.Atoi(f[1])
			for i := 1; i <= n; i++ {
				s, err := sess.OpenStream()
				if err != nil {
					say("open failed: %v", err)
					break
				}
				held = append(held, s)
				if _, err := s.Write([]byte{'w'}); err != nil {
					say("write failed: %v", err)
				}
				go func(k int, s *yamux.Stream) {
					_, err := s.Read(make([]byte, 16))
					if errors.Is(err, yamux.ErrConnectionReset) {
						say("reset %d", k)
					}
				}(i, s)
			}
			say("opened %d", n)
		case "reset":
			s, err := sess.OpenStream()
			if err != nil {
				say("open failed: %v", err)
				continue
			}
			s.Write([]byte{'R'})
			_, err = s.Read(make([]byte, 16))
			if errors.Is(err, yamux.ErrConnectionReset) {
				say("reset seen")
			} else {
				say("not reset: %v", err)
			}
		case "ping":
			if _, err := sess.Ping(); err != nil {
				say("ping failed: %v", err)
			} else {
				say("ping ok")
			}
		case "goaway":
			if err := sess.GoAway(); err != nil {
				say("goaway failed: %v", err)
			} else {
				say("goaway sent")
			}
		case "freeze":
			// A stopped process cannot notice that the test program is gone: the kernel ends
			// it when its parent ends, whatever the test did.
			if _, _, errno := syscall.RawSyscall(syscall.SYS_PRCTL, syscall.PR_SET_PDEATHSIG,
				uintptr(syscall.SIGKILL), 0); errno != 0 {
				say("freeze failed: %v", errno)
				continue
			}
			say("frozen %d", os.Getpid())
			syscall.Kill(os.Getpid(), syscall.SIGSTOP)
		case "close":
			sess.Close()
			say("closed")
		default:
			say("unknown command %q", f[0])
		}
	}
	sess.Close()
}
