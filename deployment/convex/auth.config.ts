// Which identity provider the deployment trusts: the OpenID Connect issuer whose tokens the sender
// passes as "Authorization: Bearer <token>". Nothing is built in: set both values on the deployment,
//   npx convex env set AUTH_ISSUER_URL https://<your issuer>
//   npx convex env set AUTH_APPLICATION_ID <the audience your tokens carry>
// before `npx convex deploy`; the deploy stops and names a value that is not set.
import type { AuthConfig } from "convex/server";

declare const process: { env: Record<string, string | undefined> };

export default {
  providers: [
    {
      domain: process.env.AUTH_ISSUER_URL as string,
      applicationID: process.env.AUTH_APPLICATION_ID as string,
    },
  ],
} satisfies AuthConfig;
