// A minimal web-framework program with the service's HTTP middleware and its
// empty diagnostic route, to compare request rates against. Not part of the
// product or its tests; bench/http_peer/run.sh builds and runs it.
package main

import (
	"flag"
	"fmt"
	"log"

	"github.com/gin-contrib/cors"
	"github.com/gin-contrib/sessions"
	"github.com/gin-contrib/sessions/cookie"
	"github.com/gin-gonic/gin"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:8099", "listen address")
	name := flag.String("name", "bench", "first path segment of the routes")
	flag.Parse()

	gin.SetMode(gin.ReleaseMode)
	r := gin.Default() // request log and crash recovery
	r.Use(sessions.Sessions("dcsession", cookie.NewStore([]byte("bench-session-key"))))
	r.Static("/public", "static")
	cfg := cors.DefaultConfig()
	cfg.AllowAllOrigins = true
	cfg.AddAllowHeaders("authorization")
	r.Use(cors.New(cfg))

	g := r.Group("/" + *name)
	g.Use(func(c *gin.Context) {
		c.Next()
		fmt.Printf("%15s=> %s\n", c.ClientIP(), c.Request.URL.Path)
	})
	g.GET("/test/print", func(c *gin.Context) {})

	log.Fatal(r.Run(*addr))
}
