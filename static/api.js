// The service's OpenAPI document, found through /.well-known/vorl, drawn by
// the vendored Swagger UI; requests are left to the reader's own client
// ("Try it out" is off: the API's GET with a body is not something a
// browser sends).
'use strict';

(async () => {
  const error = document.getElementById('error');
  try {
    const res = await fetch('/.well-known/vorl');
    if (!res.ok) throw new Error(`the service does not describe itself (HTTP ${res.status})`);
    const info = await res.json();
    document.getElementById('raw').href = info.openapi;
    if (typeof SwaggerUIBundle !== 'function') throw new Error('the renderer (static/vendor/swagger-ui) is not installed: run scripts/deps');
    SwaggerUIBundle({
      url: info.openapi,
      dom_id: '#doc',
      deepLinking: true,
      supportedSubmitMethods: [],
      defaultModelsExpandDepth: 1,
      validatorUrl: null,
    });
  } catch (e) {
    error.textContent = `The API description cannot be shown: ${e.message}.`;
    error.hidden = false;
  }
})();
