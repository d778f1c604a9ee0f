// A scripted fleet hub for the hub link's tests. It listens on 127.0.0.1 (TLS when given a
// certificate), accepts WebSocket links on /v1/link and is driven line by line:
//
// standard input:
//
//	status N     answer later handshakes with status N instead of upgrading (0: upgrade again)
//	send TEXT    send TEXT as one text message on the current link
//	big N        send a text message of N bytes
//	ping DATA    send a ping carrying DATA
//	close        close the current link's connection
//
// standard output:
//
//	listening PORT
//	handshake {"path":..,"authorization":..,"userAgent":..,"compression":..}
//	refused N
//	frame TEXT   each text message received, its final line feed removed
//	pong DATA
//	ended        the current link's read failed
package main

import (
	"bufio"
	"crypto/tls"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"

	"github.com/gorilla/websocket"
)

type hub struct {
	mu     sync.Mutex
	status int
	conn   *websocket.Conn
	out    sync.Mutex
}

func (h *hub) say(format string, args ...interface{}) {
	h.out.Lock()
	defer h.out.Unlock()
	fmt.Printf(format+"\n", args...)
}

func (h *hub) link(w http.ResponseWriter, r *http.Request) {
	head, _ := json.Marshal(map[string]string{
		"path":          r.URL.Path,
		"authorization": r.Header.Get("Authorization"),
		"userAgent":     r.Header.Get("User-Agent"),
		"compression":   r.Header.Get("Sec-WebSocket-Extensions"),
	})
	h.say("handshake %s", head)
	h.mu.Lock()
	status := h.status
	h.mu.Unlock()
	if status != 0 {
		h.say("refused %d", status)
		http.Error(w, http.StatusText(status), status)
		return
	}
	up := websocket.Upgrader{}
	c, err := up.Upgrade(w, r, nil)
	if err != nil {
		return
	}
	c.SetPongHandler(func(data string) error {
		h.say("pong %s", data)
		return nil
	})
	h.mu.Lock()
	h.conn = c
	h.mu.Unlock()
	for {
		_, data, err := c.ReadMessage()
		if err != nil {
			h.say("ended")
			return
		}
		h.say("frame %s", strings.TrimSuffix(string(data), "\n"))
	}
}

func (h *hub) current() *websocket.Conn {
	h.mu.Lock()
	defer h.mu.Unlock()
	return h.conn
}

func main() {
	cert := flag.String("cert", "", "certificate file (TLS when given)")
	key := flag.String("key", "", "key file")
	flag.Parse()

	h := &hub{}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if *cert != "" {
		pair, err := tls.LoadX509KeyPair(*cert, *key)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		ln = tls.NewListener(ln, &tls.Config{Certificates: []tls.Certificate{pair}})
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/link", h.link)
	go http.Serve(ln, mux)
	h.say("listening %d", ln.Addr().(*net.TCPAddr).Port)

	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<22)
	for in.Scan() {
		word, rest, _ := strings.Cut(in.Text(), " ")
		c := h.current()
		// gorilla allows one writer at a time; only this loop writes.
		switch word {
		case "status":
			n, _ := strconv.Atoi(rest)
			h.mu.Lock()
			h.status = n
			h.mu.Unlock()
			h.say("ok")
		case "send":
			if c != nil {
				c.WriteMessage(websocket.TextMessage, []byte(rest))
			}
		case "big":
			n, _ := strconv.Atoi(rest)
			if c != nil {
				c.WriteMessage(websocket.TextMessage, []byte(strings.Repeat("x", n)))
			}
		case "ping":
			if c != nil {
				c.WriteMessage(websocket.PingMessage, []byte(rest))
			}
		case "close":
			if c != nil {
				c.UnderlyingConn().Close()
			}
		}
	}
}
